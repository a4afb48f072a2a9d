// The provisioning application's lines in the secure world's log.
#pragma once

#include "trusty/log.h"

#define PLOG(...) \
  trusty::log_line(trusty::LogStream::standard, "trusty_production", __LINE__, __VA_ARGS__)
