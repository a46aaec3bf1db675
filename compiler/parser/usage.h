#ifndef VESK_PARSER_USAGE_H
#define VESK_PARSER_USAGE_H

#include "common.h"

#endif
