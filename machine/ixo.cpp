// interpreter
