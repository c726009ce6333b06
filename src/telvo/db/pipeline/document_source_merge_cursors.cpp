/*
 * Merges the results that shards left in server cursors by reading one document from each open
 * cursor in turn. Creation only parses, checks permission and stores descriptors; the first
 * getNext or getCursors call runs start, which connects and sends the requests. From then on the
 * cursor list and the current position carry the state: finished cursors leave the list, and an
 * empty list means the end of the output.
 */
#include "telvo/db/pipeline/document_source_merge_cursors.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// The cursor is built on connection.get(), so the connection has to be initialized first.
DocumentSourceMergeCursors::CursorAndConnection::CursorAndConnection(const ConnectionString& host,
                                                                     const NamespaceString& ns, long long cursorId)
    : connection(host), cursor(connection.get(), ns.ns().toString(), cursorId, 0, 0) {}

DocumentSourceHandle DocumentSourceMergeCursors::createFromBson(const BSONElement& spec,
                                                                const ExpressionContextHandle& context) {
    massert(17026, std::string("Expected an Array, but got a ") + typeName(spec.type()), spec.type() == Array);
    std::vector<CursorDescriptor> descriptors;
    for (BSONObjIterator it(spec.embeddedObject()); it.hasMore();) {
        const BSONElement element = it.next();
        massert(17027, std::string("Expected an Object, but got a ") + typeName(element.type()),
                element.type() == Object);
        // checkType raises before a value is read, so an id given as a 32-bit 5 is refused rather
        // than widened, and a missing field fails the same way. Other fields are ignored.
        const BSONObj cursor = element.embeddedObject();
        const long long cursorId = cursor.getField("id").checkType(NumberLong).numberLong();
        const std::string host = cursor.getField("host").checkType(String).str();
        descriptors.push_back(CursorDescriptor{ConnectionString(HostAndPort(host)), cursorId});
    }
    // Permission is checked on the complete list before a stage exists, so a malformed document
    // reports its parse error first and a refused one never connects.
    uassertStatusOK(checkAllowed(descriptors));
    return create(std::move(descriptors), context);
}

boost::intrusive_ptr<DocumentSourceMergeCursors> DocumentSourceMergeCursors::create(
    std::vector<CursorDescriptor> cursorDescriptors, const ExpressionContextHandle& context) {
    return new DocumentSourceMergeCursors(std::move(cursorDescriptors), context);
}

Status DocumentSourceMergeCursors::checkAllowed(const std::vector<CursorDescriptor>& cursorDescriptors) {
    // The peer check comes before the loop, so even an empty cursor list is refused for a client
    // that is not an internal peer.
    ShardingFace& sharding = shardingFace();
    if (!sharding.isInternalPeer())
        return Status(ErrorCode::Unauthorized, "$mergeCursors is only allowed from an authenticated internal peer");
    for (const CursorDescriptor& descriptor : cursorDescriptors) {
        for (const HostAndPort& server : descriptor.connectionString.getServers()) {
            if (!sharding.isKnownShardHost(server))
                return Status(ErrorCode::Unauthorized,
                              "$mergeCursors may only read cursors on hosts of known shards, and " +
                                  server.toString() + " is not one");
        }
    }
    return Status::OK();
}

DocumentSourceMergeCursors::~DocumentSourceMergeCursors() {
    dispose();
}

void DocumentSourceMergeCursors::start() {
    // Cleared before anything can throw, so that a failed start is not repeated: the next getNext
    // finds an empty list and returns nothing.
    _unstarted = false;
    try {
        // Sending and awaiting are separate loops so that the servers can work on their first
        // batches at the same time. Joined into one, the waits would add up.
        for (const CursorDescriptor& descriptor : _cursorDescriptors) {
            _cursors.push_back(std::make_shared<CursorAndConnection>(descriptor.connectionString,
                                                                     expressionContext->namespaceString,
                                                                     descriptor.cursorId));
            verify(_cursors.back()->connection->lazySupported());
            _cursors.back()->cursor.initLazy();
        }
        for (const std::shared_ptr<CursorAndConnection>& open : _cursors) {
            bool retry = false;
            uassert(17028, "error reading response from " + open->connection->toString(),
                    open->cursor.finishLazyInit(retry));
            // No second attempt is made here, so a reply that calls for one is an internal error.
            verify(!retry);
        }
    } catch (...) {
        // Half-opened cursors are never read: they are killed and their
        // connections closed now, and the stage yields nothing more.
        dispose();
        throw;
    }
    // Set only once the list is complete. With no descriptors this equals end(), which getNext
    // never dereferences because it tests for an empty list first.
    _currentCursor = _cursors.begin();
}

std::vector<DBClientCursor*> DocumentSourceMergeCursors::getCursors() {
    verify(_unstarted);
    start();
    std::vector<DBClientCursor*> cursors;
    for (const std::shared_ptr<CursorAndConnection>& open : _cursors)
        cursors.push_back(&open->cursor);
    return cursors;
}

std::optional<Document> DocumentSourceMergeCursors::getNext() {
    if (_unstarted)
        start();
    if (_cursors.empty())
        return std::nullopt;

    // Removing a finished cursor sends the turn back to the front of the list. With a, b and c
    // where b has run out, the turn after a goes to a again, not to c.
    while (!(*_currentCursor)->cursor.more()) {
        (*_currentCursor)->connection.done();
        // done() above has to come before the erase: it hands the connection back for reuse,
        // whereas one destroyed without it is closed.
        _cursors.erase(_currentCursor);
        _currentCursor = _cursors.begin();
        if (_cursors.empty())
            return std::nullopt;
    }

    CursorAndConnection& current = **_currentCursor;
    const BSONObj next = current.cursor.next();
    uassert(17029, "Received error in response from " + current.connection->toString() + ": " + next.toString(),
            !next.hasFieldNamed("$err"));

    // Moves on after each document and wraps at the end, so the position refers to a live entry
    // whenever the list is not empty.
    if (++_currentCursor == _cursors.end())
        _currentCursor = _cursors.begin();
    return Document::fromBsonWithMetadata(next);
}

void DocumentSourceMergeCursors::dispose() {
    _cursors.clear();
    // clear() invalidates the old iterator, so it is reset along with the list.
    _currentCursor = _cursors.end();
}

const char* DocumentSourceMergeCursors::getSourceName() const {
    return "$mergeCursors";
}

void DocumentSourceMergeCursors::setSource(DocumentSource*) {
    verify(false);
}

Value DocumentSourceMergeCursors::serialize(bool) const {
    // Built from the stored descriptors rather than the open cursors, so the form is the same
    // before, during and after reading.
    std::vector<Value> cursors;
    for (const CursorDescriptor& descriptor : _cursorDescriptors)
        cursors.push_back(Value((DocumentStream() << "host" << descriptor.connectionString.toString() << "id"
                                                  << Value(descriptor.cursorId))
                                    .done()));
    return Value((DocumentStream() << getSourceName() << Value(cursors)).done());
}

}  // namespace telvo
