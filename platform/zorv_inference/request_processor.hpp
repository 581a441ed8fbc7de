#pragma once
// The request-processor package: the processor and the mixin of components that use one.

#include "zorv_inference/request_processor/lm_request_processor.hpp"
#include "zorv_inference/request_processor/uses_lm_mixin.hpp"
