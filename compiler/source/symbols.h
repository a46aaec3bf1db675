#ifndef VESK_SOURCE_SYMBOLS_H
#define VESK_SOURCE_SYMBOLS_H

#include "common.h"

#endif
