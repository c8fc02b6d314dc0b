#pragma once

#include <memory>
#include <string>

#include "result.h"

// TLS for STARTTLS: one OpenSSL context with the server's certificate and key, TLS 1.2 at least.

struct ssl_ctx_st;

/// Frees an OpenSSL context.
struct TlsContextFree {
    void operator()(ssl_ctx_st* context) const;
};

using TlsContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

/// A server context with the certificate chain in the PEM file `certificate` and the private key
/// in the PEM file `key`, which must belong together. The error names the file and says what
/// OpenSSL found wrong.
Result<TlsContext> loadTls(const std::string& certificate, const std::string& key);

/// OpenSSL's reasons for the last failures on this thread, joined ("no start line, ..."), and
/// clears them. Empty when there are none.
std::string tlsErrors();
