#ifndef VESK_ASSEMBLER_ASSEMBLER_H
#define VESK_ASSEMBLER_ASSEMBLER_H

#include "common.h"

#endif
