// The credential store over the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC…)
// through libsecret's asynchronous calls, so that the store never holds the main thread.
// The widget's API key is one item in the default collection, found by a fixed schema and two
// fixed attributes, so that every run finds what an earlier one kept. The secret travels as
// bytes with its length: a key with a NUL character is kept whole.
#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/linux/secrets_libsecret.h"

#include "host/guarded.h"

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

std::unexpected<Error> store_failure(const GError* error) {
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return fail(std::string(kCredentialStoreLocked));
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

struct ListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

// The pending operation's outcome handler travels as the callback's user data.
template <class Done>
gpointer hand_over(Done done) {
  return new Done(std::move(done));
}
template <class Done>
std::unique_ptr<Done> take_back(gpointer data) {
  return std::unique_ptr<Done>(static_cast<Done*>(data));
}

Result<std::optional<std::string>> found(GList* items) {
  if (!items) return std::nullopt;
  auto* item = SECRET_ITEM(items->data);
  // The item is there; without its secret (the keyring stayed locked, the prompt was
  // dismissed) it is not absent: the kept key must not look like no key.
  g_autoptr(SecretValue) value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
  if (!value) return fail(std::string(kCredentialStoreLocked));
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  // The page takes text; bytes that another program may have put there are not text.
  if (!is_text(data, size)) return fail("Secret Service: the kept API key is not UTF-8 text");
  return std::optional<std::string>(std::string(data, size));
}

void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
  auto done = take_back<CredentialStore::Found>(data);
  g_autoptr(GError) error = nullptr;
  ItemList items(secret_service_search_finish(SECRET_SERVICE(source), result, &error));
  Result<std::optional<std::string>> outcome =
      error ? Result<std::optional<std::string>>(store_failure(error)) : found(items.get());
  guarded("the credential store's answer", [&] { (*done)(std::move(outcome)); });
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
  auto done = take_back<CredentialStore::Found>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service = secret_service_get_finish(result, &error);
  if (!service) {
    guarded("the credential store's answer", [&] { (*done)(store_failure(error)); });
    return;
  }
  g_autoptr(GHashTable) attributes =
      secret_attributes_build(schema(), "service", kService, "account", kAccount, nullptr);
  // No unlock prompt: a prompt that nobody answers (no prompter, a user away) would leave the
  // page waiting for good. A locked item is reported as such.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS);
  secret_service_search(service, schema(), attributes, flags, nullptr, on_searched,
                        hand_over(std::move(*done)));
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  auto done = take_back<CredentialStore::Done>(data);
  g_autoptr(GError) error = nullptr;
  Outcome outcome = secret_password_store_finish(result, &error) ? Outcome() : store_failure(error);
  guarded("the credential store's answer", [&] { (*done)(std::move(outcome)); });
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
  auto done = take_back<CredentialStore::Done>(data);
  g_autoptr(GError) error = nullptr;
  // False without an error means there was no item, which counts as removed.
  const bool cleared = secret_password_clear_finish(result, &error);
  Outcome outcome = cleared || !error ? Outcome() : store_failure(error);
  guarded("the credential store's answer", [&] { (*done)(std::move(outcome)); });
}

// The operations run one at a time, in the order of the calls, as the page makes them: a
// lookup after a store finds what was stored.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  using Operation = std::function<void(std::function<void()> finished)>;
  void add(Operation operation) {
    waiting_.push_back(std::move(operation));
    next();
  }

 private:
  void next() {
    if (busy_ || waiting_.empty()) return;
    busy_ = true;
    Operation operation = std::move(waiting_.front());
    waiting_.pop_front();
    operation([self = shared_from_this()] {
      self->busy_ = false;
      self->next();
    });
  }
  std::deque<Operation> waiting_;
  bool busy_ = false;
};

template <class Outcome>
std::function<void(Outcome)> then_finish(std::function<void(Outcome)> done,
                                         std::function<void()> finished) {
  return [done = std::move(done), finished = std::move(finished)](Outcome outcome) {
    done(std::move(outcome));
    finished();
  };
}

class SecretServiceStore final : public CredentialStore {
 public:
  void lookup(Found done) override {
    turns_->add([done = std::move(done)](std::function<void()> finished) mutable {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, on_service,
                         hand_over(Found(then_finish(std::move(done), std::move(finished)))));
    });
  }

  void store(std::string_view secret, Done done) override {
    turns_->add([secret = std::string(secret), done = std::move(done)](std::function<void()> finished) mutable {
      g_autoptr(SecretValue) value =
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
      std::fill(secret.begin(), secret.end(), '\0');
      // An item with the same schema and attributes is replaced, so there is never a second one.
      secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr,
                                   on_stored, hand_over(Done(then_finish(std::move(done), std::move(finished)))),
                                   "service", kService, "account", kAccount, nullptr);
    });
  }

  void remove(Done done) override {
    turns_->add([done = std::move(done)](std::function<void()> finished) mutable {
      secret_password_clear(schema(), nullptr, on_cleared,
                            hand_over(Done(then_finish(std::move(done), std::move(finished)))),
                            "service", kService, "account", kAccount, nullptr);
    });
  }

 private:
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace host::linux_backend
