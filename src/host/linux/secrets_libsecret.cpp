// The credential store over the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC…)
// through libsecret's asynchronous calls, so that the store never holds the main thread.
// The widget's API key is one item in the default collection, found by a fixed schema and two
// fixed attributes, so that every run finds what an earlier one kept. The secret travels as
// bytes with its length: a key with a NUL character is kept whole.
//
// A locked collection: a lookup never asks the user, and reports a locked item as locked. Keeping
// or removing the key asks the Secret Service to unlock what it needs, which shows the desktop's
// prompt, and goes on once the user has unlocked it. A dismissed prompt fails with the locked
// text, and so does a prompt that cannot be shown: GNOME Keyring dismisses it at once itself when
// its prompter cannot be started or cannot open its display. Lookups go ahead of a write that
// waits for the user (StoreTurns).
// Nothing here dismisses a prompt (no operation is cancellable): GNOME Keyring 42 aborts when a
// client dismisses an unlock prompt that is on the screen, which would lock every keyring of the
// session. A prompt still open when the program ends stays with the user, who may answer it.
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/linux/secrets_libsecret.h"

#include "host/guarded.h"
#include "host/linux/gobject.h"
#include "host/store_turns.h"

namespace host::linux_backend {
namespace {

constexpr const char* kService = "app.quillbrae.desktop";
constexpr const char* kAccount = "api-key";
constexpr const char* kLabel = "Vornell API key";
constexpr const char* kContentType = "text/plain";

const SecretSchema* schema() {
  // SECRET_SCHEMA_NONE: the schema's name is stored with the item and must match on lookup, so
  // no other application's item with the same attributes is ever taken for ours.
  static const SecretSchema kSchema = {
      "app.quillbrae.desktop.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &kSchema;
}

GHashTable* item_attributes() {
  return secret_attributes_build(schema(), "service", kService, "account", kAccount, nullptr);
}

std::unexpected<Error> locked() { return fail(std::string(kCredentialStoreLocked)); }

std::unexpected<Error> store_failure(const GError* error) {
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return locked();
  return fail(std::string("Secret Service: ") + (error ? error->message : "unknown error"));
}

// UTF-8 text, where NUL characters count as text too.
bool is_text(const char* data, size_t size) {
  const char* const end = data + size;
  while (data < end) {
    const char* nul = static_cast<const char*>(memchr(data, '\0', static_cast<size_t>(end - data)));
    const char* stop = nul ? nul : end;
    if (!g_utf8_validate(data, stop - data, nullptr)) return false;
    data = nul ? nul + 1 : end;
  }
  return true;
}

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The objects of a list that libsecret hands over with their references.
template <class T>
std::vector<GObjectPtr<T>> take_list(GList* list) {
  g_autoptr(GList) taken = list;
  std::vector<GObjectPtr<T>> objects;
  for (GList* at = taken; at; at = at->next) objects.emplace_back(static_cast<T*>(at->data));
  return objects;
}

// One operation on its way through libsecret's callbacks, which carry it as their user data.
template <class Done>
struct Call {
  using Next = void (*)(std::unique_ptr<Call>);

  Call(StoreTurns::Turn turn, Done done) : turn(std::move(turn)), done(std::move(done)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // A call lost on the way (an exception in a step) still ends its turn.
  ~Call() { turn.finish(); }

  template <class Answer>
  void answer(Answer outcome) {
    guarded("the credential store's answer", [&] { done(std::move(outcome)); });
    turn.finish();
  }

  StoreTurns::Turn turn;
  Done done;
  GObjectPtr<SecretService> service;
  Next next = nullptr;                        // where it goes once it has the service, or an unlock
  ValuePtr value;                             // a store: the secret
  std::vector<GObjectPtr<SecretItem>> items;  // a removal: the items still to delete
};
using Read = Call<CredentialStore::Found>;
using Write = Call<CredentialStore::Done>;

// Every callback takes its call back, then carries it on or answers it.
template <class C, void (*step)(std::unique_ptr<C>, GObject*, GAsyncResult*)>
void resume(GObject* source, GAsyncResult* result, gpointer data) {
  auto call = unbox<C>(data);
  guarded("the credential store", [&] { step(std::move(call), source, result); });
}

// --- every operation: the service -----------------------------------------------------------

template <class C>
void service_got(std::unique_ptr<C> call, GObject*, GAsyncResult* result) {
  g_autoptr(GError) error = nullptr;
  call->service.reset(secret_service_get_finish(result, &error));
  if (!call->service) return call->answer(store_failure(error));
  typename C::Next next = call->next;
  next(std::move(call));
}

template <class C>
void with_service(std::unique_ptr<C> call, typename C::Next next) {
  call->next = next;
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, resume<C, service_got<C>>, box(std::move(call)));
}

// --- lookup ----------------------------------------------------------------------------------

Result<std::optional<std::string>> found(const std::vector<GObjectPtr<SecretItem>>& items) {
  if (items.empty()) return std::nullopt;
  SecretItem* item = items.front().get();
  // The item is there; without its secret (the keyring is locked) it is not absent: the kept
  // key must not look like no key.
  g_autoptr(SecretValue) value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
  if (!value) return locked();
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  // The page takes text; bytes that another program may have put there are not text.
  if (!is_text(data, size)) return fail("Secret Service: the kept API key is not UTF-8 text");
  return std::optional<std::string>(std::string(data, size));
}

void kept_found(std::unique_ptr<Read> call, GObject* source, GAsyncResult* result) {
  g_autoptr(GError) error = nullptr;
  auto items = take_list<SecretItem>(secret_service_search_finish(SECRET_SERVICE(source), result, &error));
  call->answer(error ? Result<std::optional<std::string>>(store_failure(error)) : found(items));
}

void search_kept(std::unique_ptr<Read> call) {
  g_autoptr(GHashTable) attributes = item_attributes();
  SecretService* service = call->service.get();
  // No unlock prompt: a lookup answers at once, also while nobody answers a prompt.
  secret_service_search(service, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr,
                        resume<Read, kept_found>, box(std::move(call)));
}

// --- writes: unlocking first -----------------------------------------------------------------

void unlocked(std::unique_ptr<Write> call, GObject* source, GAsyncResult* result) {
  call->turn.waiting_for_user(false);
  g_autoptr(GError) error = nullptr;
  GList* objects = nullptr;
  const gint count = secret_service_unlock_finish(SECRET_SERVICE(source), result, &objects, &error);
  take_list<GDBusProxy>(objects);  // only their count matters
  if (error) return call->answer(store_failure(error));
  // Nothing unlocked: the prompt was dismissed, by the user or because it could not be shown.
  if (count == 0) return call->answer(locked());
  Write::Next next = call->next;
  next(std::move(call));
}

// Asks the Secret Service to unlock `objects` (which it may do through its prompt), then goes
// on with `next`; until the answer, lookups go ahead.
void unlock(std::unique_ptr<Write> call, const std::vector<GDBusProxy*>& objects, Write::Next next) {
  call->next = next;
  call->turn.waiting_for_user(true);
  g_autoptr(GList) list = nullptr;  // borrows the objects
  for (GDBusProxy* object : objects) list = g_list_append(list, object);
  SecretService* service = call->service.get();
  secret_service_unlock(service, list, nullptr, resume<Write, unlocked>, box(std::move(call)));
}

// --- store -----------------------------------------------------------------------------------

void stored(std::unique_ptr<Write> call, GObject* source, GAsyncResult* result) {
  g_autoptr(GError) error = nullptr;
  const bool kept = secret_service_store_finish(SECRET_SERVICE(source), result, &error);
  call->answer(kept ? Outcome() : store_failure(error));
}

void store_value(std::unique_ptr<Write> call) {
  g_autoptr(GHashTable) attributes = item_attributes();
  SecretService* service = call->service.get();
  SecretValue* value = call->value.get();
  // An item with the same schema and attributes is replaced, so there is never a second one.
  secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, kLabel, value,
                       nullptr, resume<Write, stored>, box(std::move(call)));
}

void default_collection_found(std::unique_ptr<Write> call, GObject*, GAsyncResult* result) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretCollection) collection = secret_collection_for_alias_finish(result, &error);
  if (error) return call->answer(store_failure(error));
  if (!collection) {
    // No default collection yet: the store makes one, which asks the user for its password.
    call->turn.waiting_for_user(true);
    return store_value(std::move(call));
  }
  if (!secret_collection_get_locked(collection)) return store_value(std::move(call));
  unlock(std::move(call), {G_DBUS_PROXY(collection)}, store_value);
}

void find_default_collection(std::unique_ptr<Write> call) {
  SecretService* service = call->service.get();
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                              resume<Write, default_collection_found>, box(std::move(call)));
}

// --- removal ---------------------------------------------------------------------------------

void delete_next(std::unique_ptr<Write> call);

void deleted(std::unique_ptr<Write> call, GObject* source, GAsyncResult* result) {
  g_autoptr(GError) error = nullptr;
  if (!secret_item_delete_finish(SECRET_ITEM(source), result, &error)) return call->answer(store_failure(error));
  delete_next(std::move(call));
}

void delete_next(std::unique_ptr<Write> call) {
  if (call->items.empty()) return call->answer(Outcome());
  GObjectPtr<SecretItem> item = std::move(call->items.back());
  call->items.pop_back();
  secret_item_delete(item.get(), nullptr, resume<Write, deleted>, box(std::move(call)));
}

void removal_found(std::unique_ptr<Write> call, GObject* source, GAsyncResult* result) {
  g_autoptr(GError) error = nullptr;
  call->items = take_list<SecretItem>(secret_service_search_finish(SECRET_SERVICE(source), result, &error));
  if (error) return call->answer(store_failure(error));
  // A locked item cannot be deleted: it is unlocked first, never left in place as if removed.
  std::vector<GDBusProxy*> held;
  for (const auto& item : call->items)
    if (secret_item_get_locked(item.get())) held.push_back(G_DBUS_PROXY(item.get()));
  if (held.empty()) return delete_next(std::move(call));
  unlock(std::move(call), held, delete_next);
}

void find_for_removal(std::unique_ptr<Write> call) {
  g_autoptr(GHashTable) attributes = item_attributes();
  SecretService* service = call->service.get();
  // Locked items too: an item that stays must never count as removed.
  secret_service_search(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                        resume<Write, removal_found>, box(std::move(call)));
}

// ---------------------------------------------------------------------------------------------

class SecretServiceStore final : public CredentialStore {
 public:
  void lookup(Found done) override {
    turns_.read([done = std::move(done)](StoreTurns::Turn turn) mutable {
      with_service(std::make_unique<Read>(turn, std::move(done)), search_kept);
    });
  }

  void store(std::string_view secret, Done done) override {
    turns_.write([secret = std::string(secret), done = std::move(done)](StoreTurns::Turn turn) mutable {
      auto call = std::make_unique<Write>(turn, std::move(done));
      call->value.reset(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
      std::fill(secret.begin(), secret.end(), '\0');
      with_service(std::move(call), find_default_collection);
    });
  }

  void remove(Done done) override {
    turns_.write([done = std::move(done)](StoreTurns::Turn turn) mutable {
      with_service(std::make_unique<Write>(turn, std::move(done)), find_for_removal);
    });
  }

 private:
  StoreTurns turns_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace host::linux_backend
