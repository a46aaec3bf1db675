#ifndef VESK_FRAME_FRAME_H
#define VESK_FRAME_FRAME_H

#include "common.h"

#endif
