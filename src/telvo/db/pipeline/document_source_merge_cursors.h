// DocumentSourceMergeCursors ("$mergeCursors"): the first stage of the
// merging part of a sharded pipeline. Each shard left its results in a server
// cursor; the stage takes a pooled connection to every cursor's host,
// continues the cursors with get-more requests on the request's namespace
// and yields their documents one cursor after the other in turn. All first
// get-more requests are sent before any reply is awaited. A following sort
// may take the open cursors instead (getCursors) and merge them itself.
//
// A stage document from a client is accepted only as the sharding face
// allows (ShardingFace: an internal peer, hosts of known shards); create
// trusts its caller.
// Disposing of or destroying the stage kills the server cursors it still
// holds and closes their connections. One thread at a time.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/presorted_sources.h"

namespace telvo {

class DocumentSourceMergeCursors final : public DocumentSource, public PresortedCursorsSource {
public:
    struct CursorDescriptor {
        ConnectionString connectionString;  // one server
        long long cursorId;
    };

    // The value must be an array (17026) of documents (17027) each holding a
    // NumberLong "id" and a String "host" (13111; HostAndPort's own errors for
    // the host text). User error Unauthorized unless the registered policy
    // accepts the current client as an internal peer and every host as a
    // host of a known shard.
    static DocumentSourceHandle createFromBson(const BSONElement& spec, const ExpressionContextHandle& context);
    static boost::intrusive_ptr<DocumentSourceMergeCursors> create(std::vector<CursorDescriptor> cursorDescriptors,
                                                                    const ExpressionContextHandle& context);

    // OK when the registered policy lets the current client read the cursors
    // on these hosts; Unauthorized with the reason otherwise.
    static Status checkAllowed(const std::vector<CursorDescriptor>& cursorDescriptors);

    ~DocumentSourceMergeCursors() override;

    // Opens the cursors on the first call; user error 17028 when a first
    // reply cannot be read, 17029 for a document carrying "$err". Errors of
    // the pool, the connections and the cursors pass through; one while
    // opening drops the cursors opened so far, as dispose does.
    std::optional<Document> getNext() override;
    // Drops every open cursor: those alive on their server are killed there
    // and their connections closed.
    void dispose() override;
    const char* getSourceName() const override;
    // A first stage: internal assertion.
    void setSource(DocumentSource* source) override;
    bool isValidInitialSource() const override {
        return true;
    }
    // {$mergeCursors: [{host, id}, ...]}, which parses back to the same cursors.
    Value serialize(bool explain = false) const override;

    // Opens every cursor and returns them in descriptor order; the stage
    // keeps owning them and getNext must not be called afterwards. Internal
    // assertion when the stage has already started.
    std::vector<DBClientCursor*> getCursors() override;

private:
    struct CursorAndConnection {
        CursorAndConnection(const ConnectionString& host, const NamespaceString& ns, long long cursorId);
        // Declared first, destroyed last: the cursor may still need it to
        // kill the server cursor.
        ScopedDbConnection connection;
        DBClientCursor cursor;
    };
    using CursorList = std::list<std::shared_ptr<CursorAndConnection>>;

    DocumentSourceMergeCursors(std::vector<CursorDescriptor> cursorDescriptors,
                               const ExpressionContextHandle& context)
        : DocumentSource(context), _cursorDescriptors(std::move(cursorDescriptors)) {}

    void start();

    const std::vector<CursorDescriptor> _cursorDescriptors;
    CursorList _cursors;
    CursorList::iterator _currentCursor;
    bool _unstarted = true;
};

}  // namespace telvo
