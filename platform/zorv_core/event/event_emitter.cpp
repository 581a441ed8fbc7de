/*
 * Logs each event text at info level through one logger, fetched on the first emit.
 */
#include "zorv_core/event/event_emitter.hpp"

#include "zorv_core/utils/logger_manager.hpp"

namespace zorv_core::event {

void EventEmitter::emit(std::string message) {
  static const auto logger = utils::LoggerManager().get_logger("zorv_core.event");
  logger->info(message);
}

}  // namespace zorv_core::event
