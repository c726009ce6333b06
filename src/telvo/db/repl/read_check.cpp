/*
 * Decides whether this node may serve a read, going from the cheapest permission to the strictest:
 * a node that takes writes serves everything, then the query must accept a secondary, and finally
 * the member must be one. Outside replica-set mode a single combined condition decides.
 */
#include "telvo/db/repl/read_check.h"

#include <string>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

// Whether this server takes writes for the database of the client's current
// context ("local" always); without a client or a context, whether it
// takes writes.
bool acceptsWritesForCurrentContext(const Client* client) {
    if (acceptsWrites())
        return true;
    const Client::Context* const context = client ? client->getContext() : nullptr;
    return context && nsToDatabaseSubstring(context->ns()) == "local";
}

bool allowsSecondary(const LiteParsedQuery* pq) {
    return !pq || (pq->getOptions() & QueryOption_SlaveOk) != 0;
}

}  // namespace

bool isReplicationEnabled() {
    return replSettings.slave != ReplSettings::NotSlave || replSettings.master.load() || replSetSnapshot();
}

void verifyReadsAllowed(const LiteParsedQuery* pq) {
    if (replSetEnabled.load()) {
        Client& client = requireClient();
        // Returning here skips the state check too, so internal readers and readers of "local"
        // work on a recovering member.
        if (acceptsWritesForCurrentContext(&client) || client.isGod())
            return;
        uassert(13435, "not master and slaveOk=false", allowsSecondary(pq) || pq->hasReadPref());
        // One snapshot serves both the null test and the state test. Without a replica-set object
        // it is null, and the read is refused with 13436.
        const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
        uassert(13436, "not master or secondary; cannot currently read from this replSet member",
                snapshot && snapshot->state == MemberState::kSecondary);
        return;
    }
    uassert(10107, "not master",
            acceptsWritesForCurrentContext(currentClient()) || allowsSecondary(pq) ||
                replSettings.slave == ReplSettings::SimpleSlave);
}

}  // namespace telvo
