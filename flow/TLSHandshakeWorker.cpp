// Placeholder bodies so that callers link; the worker thread comes next.
#include "flow/TLSHandshakeWorker.h"

#include <climits>

#include "flow/Error.h"

TLSHandshakeJob::TLSHandshakeJob(Stream& stream, boost::asio::ssl::stream_base::handshake_type type, NetworkAddress peer)
  : stream(stream), type(type), peer(peer), fd(stream.next_layer().native_handle()) {}

TLSHandshakeWorker::TLSHandshakeWorker(double timeoutSeconds)
  : timeoutNanos(static_cast<int64_t>(timeoutSeconds * 1e9)), thread() {
    throw unsupported_operation();
}

TLSHandshakeWorker::~TLSHandshakeWorker() = default;

void TLSHandshakeWorker::submitJob(std::shared_ptr<TLSHandshakeJob>) {
    throw unsupported_operation();
}

void TLSHandshakeWorker::cancelJob(TLSHandshakeJob&) {}

int TLSHandshakeWorker::waitMillisecondsUntil(int64_t, int64_t) {
    return 0;
}
