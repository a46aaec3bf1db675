#ifndef VESK_PARSER_PARSER_H
#define VESK_PARSER_PARSER_H

#include "common.h"

#endif
