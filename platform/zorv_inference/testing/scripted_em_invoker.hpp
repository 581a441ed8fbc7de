#pragma once
// An embedding invoker for tests: scripted embeddings per text, optional failures and delays, and
// a record of every text it was asked to embed, in call order.

#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"
#include "zorv_inference/em_invoker/em_invoker.hpp"

namespace zorv_inference::testing {

class ScriptedEMInvoker : public em_invoker::BaseEMInvoker {
 public:
  using em_invoker::BaseEMInvoker::invoke;

  std::string type_name() const override { return "ScriptedEMInvoker"; }

  // `text` embeds as `embedding`. A text without a script raises KeyError.
  void set(std::string text, std::vector<float> embedding) {
    embeddings_[std::move(text)] = std::move(embedding);
  }
  // Embedding `text` raises `error` (after its delay, if any).
  void fail_on(std::string text, std::exception_ptr error) { failures_[std::move(text)] = std::move(error); }
  // Embedding `text` suspends for `delay` first.
  void delay(std::string text, zorv_host::Duration delay) { delays_[std::move(text)] = delay; }

  zorv_host::Task<std::vector<float>> invoke(std::string text) override {
    calls.push_back(text);
    if (auto d = delays_.find(text); d != delays_.end()) co_await zorv_host::sleep(d->second);
    if (auto f = failures_.find(text); f != failures_.end()) std::rethrow_exception(f->second);
    auto e = embeddings_.find(text);
    if (e == embeddings_.end()) throw zorv_host::KeyError(zorv_host::repr_string(text));
    co_return e->second;
  }

  std::vector<std::string> calls;

 private:
  std::map<std::string, std::vector<float>> embeddings_;
  std::map<std::string, std::exception_ptr> failures_;
  std::map<std::string, zorv_host::Duration> delays_;
};

}  // namespace zorv_inference::testing
