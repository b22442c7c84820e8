// The credential store over the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC…)
// through libsecret. The widget's API key is one item in the default collection, found by a
// fixed schema and two fixed attributes, so that every run finds what an earlier one kept.
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>

#include "host/linux/gtk_host.h"

namespace host::gtk {
namespace {

constexpr const char* kService = "app.quillbrae.desktop";
constexpr const char* kAccount = "api-key";
constexpr const char* kLabel = "Vornell API key";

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

// libsecret wipes the secret's memory when it frees it.
struct SecretFree {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};
using OwnedSecret = std::unique_ptr<gchar, SecretFree>;

std::unexpected<Error> store_failure(const GError* error) {
  return fail(std::string("Secret Service: ") + (error ? error->message : "unknown error"));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> lookup() override {
    g_autoptr(GError) error = nullptr;
    OwnedSecret secret(secret_password_lookup_sync(schema(), nullptr, &error, "service", kService,
                                                   "account", kAccount, nullptr));
    if (error) return store_failure(error);
    if (!secret) return std::nullopt;
    // The page takes text; bytes that another program may have put there are not text.
    if (!g_utf8_validate(secret.get(), -1, nullptr))
      return fail("Secret Service: the kept API key is not UTF-8 text");
    return std::optional<std::string>(secret.get());
  }

  Status store(std::string_view secret) override {
    const std::string text(secret);
    g_autoptr(GError) error = nullptr;
    // An item with the same schema and attributes is replaced, so there is never a second one.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(),
                                    nullptr, &error, "service", kService, "account", kAccount,
                                    nullptr))
      return store_failure(error);
    return {};
  }

  Status remove() override {
    g_autoptr(GError) error = nullptr;
    // False without an error means there was no item, which counts as removed.
    if (!secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account",
                                    kAccount, nullptr) &&
        error)
      return store_failure(error);
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace host::gtk
