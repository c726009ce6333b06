// Request/response round trips of small messages over loopback: through
// MessagingPort::call, with a thread answering each request by reply(), and
// beside it a bare ping-pong of the same bytes on two connected descriptors
// with the platform's send and receive alone (the limit the port can reach).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench_loopback.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket.h"

namespace telvo {
namespace {

constexpr int kBodyBytes = 64;
constexpr int kFrameBytes = kMsgHeaderSize + kBodyBytes;

void BM_NetMessagingPortRoundTrip(benchmark::State& state) {
    ConnectedPair pair = connectOverLoopback();
    if (!pair.server) {
        state.SkipWithError("no loopback connection");
        return;
    }
    MessagingPort client(pair.client);
    MessagingPort server(pair.server);
    const std::string body(kBodyBytes, 'b');
    // Answers until the client's socket goes away.
    platform::Thread answering = platform::startThread([&server, &body] {
        for (;;) {
            Message request;
            if (!server.recv(request))
                return;
            Message response;
            response.setData(opReply, body.data(), body.size());
            server.reply(request, response);
        }
    });
    for (auto _ : state) {
        Message request;
        request.setData(dbQuery, body.data(), body.size());
        Message response;
        if (!client.call(request, response)) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(response.singleData());
    }
    client.shutdown();
    answering.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * kFrameBytes);
}
BENCHMARK(BM_NetMessagingPortRoundTrip)->UseRealTime();

// The same frames, echoed with one send and one receive loop per side.
void BM_NetBareSocketPingPong(benchmark::State& state) {
    ConnectedPair pair = connectOverLoopback();
    if (!pair.server) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int clientFd = pair.client->rawFD();
    const int serverFd = pair.server->rawFD();
    platform::Thread answering = platform::startThread([serverFd] {
        char frame[kFrameBytes];
        while (recvAll(serverFd, frame, kFrameBytes) && sendAll(serverFd, frame, kFrameBytes)) {
        }
    });
    char frame[kFrameBytes] = {};
    for (auto _ : state) {
        if (!sendAll(clientFd, frame, kFrameBytes) || !recvAll(clientFd, frame, kFrameBytes)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    pair.client->close();
    answering.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * kFrameBytes);
}
BENCHMARK(BM_NetBareSocketPingPong)->UseRealTime();

}  // namespace
}  // namespace telvo
