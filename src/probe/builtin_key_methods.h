// OpenSSL 3 decodes the public key of every certificate it parses through its
// provider decoders, and sets up a new decoder context for each one: about 1.2
// million instructions a certificate, a third of a whole handshake for a chain of
// two. Its built-in methods for EC and RSA keys, still present for compatibility,
// decode and use such keys for a small part of that. They come into play when an
// engine offers them, so one is registered that offers OpenSSL's own built-in
// methods and nothing else: no code or key of ours is involved, only the older
// path through the same library. Other key types stay with the providers.
#ifndef QUELLMARK_PROBE_BUILTIN_KEY_METHODS_H_
#define QUELLMARK_PROBE_BUILTIN_KEY_METHODS_H_

namespace quellmark::probe {

// Registers the engine as the default for EC and RSA keys of the whole process.
// Later calls do nothing. Returns false when the library refuses it, in which case
// everything works as before, only slower.
bool UseBuiltInKeyMethods();

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_BUILTIN_KEY_METHODS_H_
