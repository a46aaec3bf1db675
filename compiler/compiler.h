// The whole internal interface of the compiler: every unit includes this.
#ifndef VESK_COMPILER_H
#define VESK_COMPILER_H

#include "common.h"
#include "frame/frame.h"
#include "diagnostics/diagnostics.h"
#include "source/symbols.h"
#include "source/source.h"
#include "codegen/codegen.h"
#include "assembler/assembler.h"
#include "expressions/expressions.h"
#include "parser/parser.h"
#include "parser/usage.h"

#endif
