// The operation codes of wire messages: the 16-bit operation field of a
// message header. Plain constants.
#pragma once

namespace telvo {

enum Operations {
    opReply = 1,
    dbMsg = 1000,
    dbUpdate = 2001,
    dbInsert = 2002,
    // 2003 is not used.
    dbQuery = 2004,
    dbGetMore = 2005,
    dbDelete = 2006,
    dbKillCursors = 2007,
};

}  // namespace telvo
