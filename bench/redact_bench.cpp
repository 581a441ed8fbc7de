// Masking secrets in outside text: the cost per byte over texts of growing length, which stays
// flat when the scan is linear. Three texts: prose with no secret in it, prose salted with echoes
// of the key in several spellings, and a text made of nothing but escapes and references (the
// slowest reading per byte). The reference is a plain `std::string::find` of the key, the least a
// scan of the same text costs.
#include <benchmark/benchmark.h>

#include <string>

#include "zorv_host/http/client.hpp"
#include "zorv_host/lenient_json.hpp"
#include "zorv_host/redact.hpp"

namespace redact_bench {

constexpr std::string_view kKey = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";

std::string text_of(int kind, std::size_t size) {
  const std::string prose = "The upstream service refused the request because the token has expired. ";
  const std::string echoes[] = {R"(sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv\/Yb3Nc=)", "SK-9F/QX+LM2PZ/KW8+RT5UV/YB3NC=",
                                "sk-9f&#x2F;Qx&#43;Lm2Pz&sol;Kw8&plus;Rt5Uv/Yb3Nc&#61;",
                                "sk-9f/Qx%2BLm2Pz/Kw8%2BRt5Uv/Yb3Nc%3D", "sk-9f/Qx+Lm2Pz/Kw8+Rt5U..."};
  std::string text;
  text.reserve(size + 128);
  for (std::size_t n = 0; text.size() < size; ++n) {
    if (kind == 0) text += prose;
    if (kind == 1) text += n % 4 == 3 ? echoes[n % 5] + " " : prose;
    if (kind == 2) text += R"(\u0041&#x42;&amp;%43\/)";
  }
  text.resize(size);
  return text;
}

void BM_Redact(benchmark::State& state) {
  const std::string text =
      text_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::string out = zorv_host::redact(text, {kKey}, text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)->ArgsProduct({{0, 1, 2}, {1 << 16, 1 << 20, 1 << 24}})->Unit(benchmark::kMillisecond);

void BM_FindReference(benchmark::State& state) {
  const std::string text =
      text_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::size_t hits = 0;
    for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) ++hits;
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindReference)->ArgsProduct({{0, 1, 2}, {1 << 20}})->Unit(benchmark::kMillisecond);

// An object whose keys are all the key in other letter cases: every key masks to the same name and
// takes the next free suffix. The cost per key stays flat when a suffix is found without trying
// those taken before.
void BM_RedactValuesKeysMaskingAlike(benchmark::State& state) {
  zorv_host::Json object = zorv_host::Json::object();
  const auto count = static_cast<std::size_t>(state.range(0));
  for (std::size_t n = 0; n < count; ++n) {
    std::string key(kKey);
    std::size_t bits = n;
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') {
        if (bits & 1) c = static_cast<char>(c - 'a' + 'A');
        bits >>= 1;
      } else if (c >= 'A' && c <= 'Z') {
        if (bits & 1) c = static_cast<char>(c - 'A' + 'a');
        bits >>= 1;
      }
    }
    object[key] = 1;
  }
  for (auto _ : state) {
    zorv_host::Json out = zorv_host::redact_values(object, {kKey});
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_RedactValuesKeysMaskingAlike)
    ->Arg(1 << 10)
    ->Arg(1 << 13)
    ->Arg(1 << 16)
    ->Unit(benchmark::kMillisecond);

}  // namespace redact_bench

// What it costs to turn a large reply into a short error text, beside what reading the same reply
// costs in the cheapest way: copying it once, or reading it as JSON. A detail shown in a few hundred
// characters should cost about as much as reading the head of the reply, not the whole of it.
namespace reply_text_bench {

constexpr std::size_t kSize = std::size_t{64} << 20;
constexpr std::string_view kKey = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";

// Each text is made the first time it is asked for, so a run of one benchmark holds only its own.
const std::string& text_of(int kind) {
  if (kind == 0) {  // a one-character secret, over and over
    static const std::string text(kSize, 'a');
    return text;
  }
  if (kind == 1) {  // a JSON error body of many members, each echoing the request
    static const std::string text = [] {
      std::string body = R"({"error":{"message":"bad request","items":[)";
      while (body.size() < kSize) {
        body += R"({"input":"the key sk-9f\/Qx+Lm2Pz\/Kw8+Rt5Uv\/Yb3Nc= was refused","n":12345},)";
      }
      body += R"({}]}})";
      return body;
    }();
    return text;
  }
  if (kind == 2) {
    static const std::string text(kSize, '7');  // digits only: one number far too large for a double
    return text;
  }
  static const std::string text =
      "\"" + std::string(kSize, 's') + "\\q\"";  // one string, a bad escape at its end
  return text;
}

// The reference: one copy of the text.
void BM_CopyOnce(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyOnce)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A one-character secret over the whole text: touching masks are one, so the spans stay one.
void BM_RedactOneCharacterSecret(benchmark::State& state) {
  const std::string& text = text_of(0);
  const auto limit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::string out = zorv_host::redact(text, {"a"}, limit);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RedactOneCharacterSecret)->Arg(300)->Arg(kSize)->Unit(benchmark::kMillisecond);

// The same text as a reply body that is not JSON: read in two layers of escapes, still one span.
void BM_RedactBodyOneCharacterSecret(benchmark::State& state) {
  const std::string& text = text_of(0);
  for (auto _ : state) {
    std::string out = zorv_host::redact_body(text, {"a"}, 300);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RedactBodyOneCharacterSecret)->Unit(benchmark::kMillisecond);

// A 64 MB JSON error body made into a 300-character detail.
void BM_RedactBodyJson(benchmark::State& state) {
  const std::string& body = text_of(1);
  for (auto _ : state) {
    std::string out = zorv_host::redact_body(body, {kKey}, 300, {{"error", "message"}});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RedactBodyJson)->Unit(benchmark::kMillisecond);

// The reference for it: reading the body as JSON, which deciding that it is JSON takes.
void BM_ParseJson(benchmark::State& state) {
  const std::string& body = text_of(1);
  for (auto _ : state) {
    zorv_host::Json value = zorv_host::parse_json(body);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

// The same body cut short, as text: only the head the limit shows is read.
void BM_RedactBodyCut(benchmark::State& state) {
  const std::string& body = text_of(1);
  const std::string_view cut(body.data(), body.size() - 3);
  for (auto _ : state) {
    std::string out = zorv_host::redact_body(cut, {kKey}, 300);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RedactBodyCut)->Unit(benchmark::kMillisecond);

// The reference for it: the lenient reader on the same body.
void BM_LenientJson(benchmark::State& state) {
  const std::string& body = text_of(1);
  for (auto _ : state) {
    zorv_host::Json value = zorv_host::read_lenient_json(body);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LenientJson)->Unit(benchmark::kMillisecond);

// 64 MiB of one bad token with a JSON content type (2: digits, 3: a string with a bad escape at its
// end): refused, read once, the error built from the position.
void BM_ResponseJsonRefused(benchmark::State& state) {
  const zorv_host::http::Response reply(200, {{"Content-Type", "application/json"}},
                                        text_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(reply.json());
    } catch (const zorv_host::http::ClientPayloadError& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}
BENCHMARK(BM_ResponseJsonRefused)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The same text through parse_json, and through the lenient reader for reference.
void BM_ParseJsonRefused(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(zorv_host::parse_json(text));
    } catch (const zorv_host::ValueError& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}
BENCHMARK(BM_ParseJsonRefused)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_LenientRefused(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(zorv_host::read_lenient_json(text));
    } catch (const zorv_host::ValueError& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}
BENCHMARK(BM_LenientRefused)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace reply_text_bench
