#pragma once
// The component contract and the chunk type.

#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/schema/component.hpp"
