// A config server on loopback for the benchmarks that load chunk managers:
// a query of config.chunks gets the documents at or above the query's
// "lastmod" $gte, in version order; any other request gets {ok: 1}.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench_chunk_documents.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"

namespace telvo {

class BenchConfigServer {
public:
    BenchConfigServer() : _server([this](const LoopbackRequest& r) { return answer(r); }) {}

    void setChunks(std::vector<BSONObj> docs) {
        sortChunksByLastmod(docs);
        std::lock_guard<std::mutex> lk(_mutex);
        _chunks = std::move(docs);
    }
    std::string host() const {
        return _server.hostText();
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        if (asked.ns != "config.chunks") {
            a.replies.push_back(client_test::commandReply("{ok: 1}"));
            return a;
        }
        const BSONObj filter = asked.query.getObjectField("query");
        const BSONElement from = filter.getObjectField("lastmod").getField("$gte");
        std::lock_guard<std::mutex> lk(_mutex);
        a.replies.push_back(client_test::replyFrame(chunksFromLastmod(_chunks, from)));
        return a;
    }

    std::mutex _mutex;
    std::vector<BSONObj> _chunks;
    LoopbackTestServer _server;
};

}  // namespace telvo
