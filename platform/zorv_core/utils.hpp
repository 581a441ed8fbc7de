#pragma once
// Logging, event-text formatting, retrying and merging helpers of the component framework.

#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_core/utils/merger.hpp"
#include "zorv_core/utils/retry.hpp"
