// The store's guard over FTS5 MATCH texts: a text's terms are counted as FTS5 parses it, so that a
// text too deep for the thread's stack is refused before FTS5 walks its tree.
//
// Why: FTS5 in SQLite 3.40 builds a chain of NOT operators ("a NOT b NOT c ...") as a tree as deep as
// the chain is long, and walks it by recursion (about 100 bytes of stack per level), with no limit
// of its own; 100,000 NOTs overflow an 8 MiB stack. AND, OR and implicit AND are flattened, and
// parentheses nest at most as deep as FTS5's parser stack, so the tree is never deeper than the
// number of phrases in the text, each of which FTS5 hands to the table's tokenizer. The store puts a
// wrapper around SQLite's own tokenizers (unicode61, ascii and trigram; porter and any tokenizer
// built on one of them reach the wrapper by name) that counts these query-time calls for the running
// query and fails past what the thread's stack allows.

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "zorv_datastore/sql_data_store/sqlite_functions.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

// Stack one level of FTS5's walk of its tree takes at most (about 100 bytes measured, with room),
// and the stack kept for the frames around the walk.
constexpr std::uintptr_t kStackPerTerm = 256;
constexpr std::uintptr_t kStackReserve = std::uintptr_t{128} << 10;
// No more than this many terms however large the stack (the memory budget bounds them too).
constexpr std::int64_t kMostTerms = 100'000;

// The lowest address of this thread's stack, or 0 when the thread library does not tell.
std::uintptr_t stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : std::uintptr_t{0};
  }();
  return floor;
}

// One of SQLite's tokenizers and the store whose queries it counts.
struct Wrapped {
  detail::FunctionHost* host;
  fts5_tokenizer inner;
  void* inner_context;
};

struct Instance {
  Wrapped* wrapped;
  Fts5Tokenizer* inner;
};

int create(void* context, const char** arguments, int count, Fts5Tokenizer** out) {
  auto* wrapped = static_cast<Wrapped*>(context);
  auto* instance = static_cast<Instance*>(sqlite3_malloc(sizeof(Instance)));
  if (instance == nullptr) return SQLITE_NOMEM;
  instance->wrapped = wrapped;
  instance->inner = nullptr;
  const int rc = wrapped->inner.xCreate(wrapped->inner_context, arguments, count, &instance->inner);
  if (rc != SQLITE_OK) {
    sqlite3_free(instance);
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(instance);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer) {
  auto* instance = reinterpret_cast<Instance*>(tokenizer);
  if (instance == nullptr) return;
  instance->wrapped->inner.xDelete(instance->inner);
  sqlite3_free(instance);
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int bytes,
             int (*token)(void*, int, const char*, int, int, int)) {
  auto* instance = reinterpret_cast<Instance*>(tokenizer);
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) {
    // How many terms the stack left below this call can take.
    std::int64_t room = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t floor = stack_floor();
    if (floor == 0) {
      room = kMostTerms;
    } else if (here > floor + kStackReserve) {
      room = std::min<std::int64_t>(static_cast<std::int64_t>((here - floor - kStackReserve) / kStackPerTerm),
                                    kMostTerms);
    }
    if (!instance->wrapped->host->admit_fulltext_term(room)) return SQLITE_ERROR;
  }
  return instance->wrapped->inner.xTokenize(instance->inner, context, flags, text, bytes, token);
}

void release(void* wrapped) { delete static_cast<Wrapped*>(wrapped); }

// FTS5's registry of one connection as SQLite 3.40 lays it out (fts5_api version 2): the store
// points its default tokenizer at the wrapper of unicode61, which is the default, so that tables
// created without a tokenize option are guarded too. Every field read is checked against what the
// store knows before the one write.
struct TokenizerEntry {
  char* name;
  void* user_data;
  fts5_tokenizer methods;
  void (*destroy)(void*);
  TokenizerEntry* next;
};
struct Registry {
  fts5_api api;
  sqlite3* db;
  sqlite3_int64 next_cursor_id;
  void* functions;
  TokenizerEntry* tokenizers;
  TokenizerEntry* default_tokenizer;
};

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

void detail::guard_fulltext(sqlite3* db, FunctionHost& host) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr || api->iVersion < 2) return;  // no FTS5 in this SQLite
  fts5_tokenizer builtin_default{};
  void* builtin_default_context = nullptr;
  if (api->xFindTokenizer(api, nullptr, &builtin_default_context, &builtin_default) != SQLITE_OK) return;
  Wrapped* unicode61 = nullptr;
  // unicode61 last: it is the first entry of the registry afterwards.
  for (const char* name : {"ascii", "trigram", "unicode61"}) {
    auto wrapped = std::make_unique<Wrapped>();
    wrapped->host = &host;
    if (api->xFindTokenizer(api, name, &wrapped->inner_context, &wrapped->inner) != SQLITE_OK) continue;
    fts5_tokenizer methods{&create, &destroy, &tokenize};
    Wrapped* raw = wrapped.get();
    if (api->xCreateTokenizer(api, name, raw, &methods, &release) != SQLITE_OK) return;
    wrapped.release();
    if (std::strcmp(name, "unicode61") == 0) unicode61 = raw;
  }
  // The registry's layout is known for SQLite 3.40 only: with any other library the default
  // tokenizer stays SQLite's own (tables created with a tokenize option are guarded all the same).
  if (unicode61 == nullptr || api->iVersion != 2 || sqlite3_libversion_number() / 1000 != 3040) return;
  auto* registry = reinterpret_cast<Registry*>(api);
  TokenizerEntry* first = registry->tokenizers;
  TokenizerEntry* fallback = registry->default_tokenizer;
  const bool as_expected = registry->db == db && first != nullptr && first->name != nullptr &&
                           std::strcmp(first->name, "unicode61") == 0 && first->user_data == unicode61 &&
                           first->methods.xTokenize == &tokenize && fallback != nullptr &&
                           fallback->name != nullptr && std::strcmp(fallback->name, "unicode61") == 0 &&
                           fallback->user_data == builtin_default_context &&
                           fallback->methods.xTokenize == builtin_default.xTokenize;
  if (as_expected) registry->default_tokenizer = first;
}

}  // namespace zorv_datastore::sql_data_store
