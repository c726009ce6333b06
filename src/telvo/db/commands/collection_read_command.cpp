/*
 * Gives a running command the database that the calling thread's current context has open,
 * asserting that there is one.
 */
#include "telvo/db/commands/collection_read_command.h"

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

Database& commandDatabase() {
    Client::Context* const context = cc().getContext();
    Database* const db = context ? context->db() : nullptr;
    verify(db);
    return *db;
}

}  // namespace telvo
