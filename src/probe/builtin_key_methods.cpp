// The engine interface is deprecated in OpenSSL 3 but kept, and is the only way to
// choose the built-in key methods.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "probe/builtin_key_methods.h"

#include <openssl/engine.h>
#include <openssl/evp.h>

namespace quellmark::probe {
namespace {

int builtInKeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  static const int kNids[] = {EVP_PKEY_EC, EVP_PKEY_RSA};
  if (method == nullptr) {
    *nids = kNids;
    return sizeof kNids / sizeof kNids[0];
  }
  *method = const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(nid));
  return *method != nullptr ? 1 : 0;
}

bool registerEngine() {
  ENGINE* engine = ENGINE_new();
  if (engine == nullptr) return false;
  const bool registered = ENGINE_set_id(engine, "quellmark-builtin-keys") == 1 &&
                          ENGINE_set_name(engine, "OpenSSL's built-in EC and RSA methods") == 1 &&
                          ENGINE_set_pkey_meths(engine, builtInKeyMethods) == 1 &&
                          ENGINE_add(engine) == 1 && ENGINE_init(engine) == 1;
  // The engine list and the default table hold their own references.
  const bool made_default = registered && ENGINE_set_default_pkey_meths(engine) == 1;
  if (registered) ENGINE_finish(engine);
  ENGINE_free(engine);
  return made_default;
}

}  // namespace

bool UseBuiltInKeyMethods() {
  static const bool used = registerEngine();
  return used;
}

}  // namespace quellmark::probe
