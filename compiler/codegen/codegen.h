#ifndef VESK_CODEGEN_CODEGEN_H
#define VESK_CODEGEN_CODEGEN_H

#include "common.h"

#endif
