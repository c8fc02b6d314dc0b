/*
 * Builds the OpenSSL server context step by step; the first step that fails ends the load with an
 * error. The failure texts take their reasons from the thread's OpenSSL error queue, which reading
 * also empties. Until the last check passes, a local owner holds the context, so an early return
 * frees it.
 */
#include "serve/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

void TlsContextFree::operator()(ssl_ctx_st* context) const {
    SSL_CTX_free(context);
}

std::string tlsErrors() {
    std::string text;
    // Takes the oldest entry off the queue each time and stops at 0, which means it is empty.
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        text.append(text.empty() ? "" : ", ").append(reason != nullptr ? reason : "unknown error");
    }
    return text;
}

Result<TlsContext> loadTls(const std::string& certificate, const std::string& key) {
    Result<TlsContext> result;
    // Errors left by earlier calls on this thread would otherwise show up in the messages below.
    ERR_clear_error();
    TlsContext context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        result.err = Error{"cannot make a TLS context: " + tlsErrors()};
        return result;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Renegotiation started by a client costs the server work for nothing; TLS 1.3 has none.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                           SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A write may finish with only part of the data taken, and a retry may pass the same bytes
    // from another address, as after a buffer was reallocated.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1) {
        result.err = Error{certificate + ": not a usable certificate (" + tlsErrors() + ")"};
        return result;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        result.err = Error{key + ": not a usable private key (" + tlsErrors() + ")"};
        return result;
    }
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        result.err = Error{key + ": not the key of the certificate " + certificate + " (" +
                           tlsErrors() + ")"};
        return result;
    }
    result.value = std::move(context);
    return result;
}
