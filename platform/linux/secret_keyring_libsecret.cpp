#include <libsecret/secret.h>

#include <string>

#include "platform/secret_keyring.h"

namespace qx::platform {
namespace {

// One schema for every item of the application; the item name tells them apart.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.quillmar.SchoolDesktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

KeyringLookup::~KeyringLookup() {
  wipe(secret);
}

KeyringLookup keyring_find(std::string_view item) {
  KeyringLookup result;
  const std::string name(item);
  GError* error = nullptr;
  gchar* found =
      secret_password_lookup_sync(schema(), nullptr, &error, "item", name.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    if (found) secret_password_free(found);
    return result;
  }
  if (!found) {
    result.state = KeyringState::kMissing;
    return result;
  }
  result.state = KeyringState::kFound;
  result.secret = found;
  secret_password_free(found);  // wipes libsecret's copy
  return result;
}

bool keyring_store(std::string_view item, std::string_view label, std::string_view secret) {
  const std::string name(item), text(label);
  std::string value(secret);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, text.c_str(), value.c_str(),
                                 nullptr, &error, "item", name.c_str(), nullptr);
  wipe(value);
  if (error) {
    g_error_free(error);
    return false;
  }
  return stored == TRUE;
}

}  // namespace qx::platform
