#ifndef VESK_SOURCE_SOURCE_H
#define VESK_SOURCE_SOURCE_H

#include "common.h"

#endif
