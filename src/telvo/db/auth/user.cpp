/*
 * Keeps a user's roles, probed databases and privileges, and answers which actions the user holds
 * on a resource. Privileges sit in a table with one entry per resource pattern. Small tables are
 * searched directly; larger ones get an open-addressed index whose slots point into the table.
 * Whatever changes the table must therefore keep the index and the set of held match types in
 * step, as addPrivilege and setPrivileges do.
 */
#include "telvo/db/auth/user.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace telvo {

namespace {

// One bit per match type, so a type numbered 3 gives 8. The numbers must stay between 0 and 31 for
// the shift to be valid.
std::uint32_t matchTypeBit(MatchType matchType) {
    return std::uint32_t{1} << static_cast<int>(matchType);
}

// Up to this many stored patterns a look-up walks them, comparing the match
// type and the text's length before its bytes: most users hold a few
// privileges, and hashing the text costs more than the walk. Above it a
// look-up probes the user's index.
constexpr std::size_t kWalkedPrivilegesMax = 8;

// The hash of a pattern in a user's index: the namespace text eight bytes
// at a time, then the match type, mixed so that the low bits that pick a
// slot depend on every byte.
std::size_t indexHash(MatchType matchType, StringData ns) {
    constexpr std::uint64_t kMultiplier = 0xff51afd7ed558ccdULL;
    const char* bytes = ns.rawData();
    std::size_t remaining = ns.size();
    // Starting from the length separates texts that fill the last chunk alike, such as "a" and "a"
    // followed by a zero byte.
    std::uint64_t hash = remaining * 0x9e3779b97f4a7c15ULL;
    while (remaining > 0) {
        const std::size_t chunkSize = std::min<std::size_t>(remaining, 8);
        std::uint64_t chunk = 0;
        for (std::size_t i = 0; i < chunkSize; ++i)
            chunk |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
        hash = (hash ^ chunk) * kMultiplier;
        // Multiplication carries changes only towards higher bits, so the high half is folded back
        // onto the low bits that pick the slot.
        hash ^= hash >> 32;
        bytes += chunkSize;
        remaining -= chunkSize;
    }
    hash = (hash ^ static_cast<std::uint64_t>(matchType)) * 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

}  // namespace

User::User(const UserName& name) : _name(name) {}

User* User::clone() const {
    User* copy = new User(_name);
    copy->_privileges = _privileges;
    // Built anew rather than copied, because the slots of this user's index point at entries of
    // its own table.
    copy->rebuildIndex();
    copy->_matchTypesHeld = _matchTypesHeld;
    copy->_roles = _roles;
    copy->_probedDatabases = _probedDatabases;
    copy->_credentials = _credentials;
    copy->_schemaVersion = _schemaVersion;
    return copy;
}

ActionSet User::getActionsForResource(const ResourcePattern& resource) const {
    return getActionsForResource(ResourcePatternKey{resource.matchType(), resource.ns().ns()});
}

ActionSet User::getActionsForResource(const ResourcePatternKey& resource) const {
    // A match type of which the user has no pattern ends the look-up before any text is compared
    // or hashed.
    if (!holdsMatchType(resource.matchType))
        return ActionSet();
    if (_privileges.size() <= kWalkedPrivilegesMax) {
        for (const auto& [pattern, privilege] : _privileges) {
            if (ResourcePatternEqual()(resource, pattern))
                return privilege.getActions();
        }
        return ActionSet();
    }
    const std::size_t hash = indexHash(resource.matchType, resource.ns);
    // The slot count is a power of two, so the mask acts as a remainder: with 64 slots, hash 200
    // starts at slot 8.
    const std::size_t slotMask = _index.size() - 1;
    // Linear probing that wraps at the end. It stops because at least half of the slots are kept
    // empty, and the first empty one proves that the pattern is absent.
    for (std::size_t slot = hash & slotMask;; slot = (slot + 1) & slotMask) {
        const IndexSlot& probed = _index[slot];
        if (!probed.entry)
            return ActionSet();
        // The stored hash rules out most other entries cheaply; the full comparison then settles
        // equal hashes.
        if (probed.hash == hash && ResourcePatternEqual()(resource, probed.entry->first))
            return probed.entry->second.getActions();
    }
}

// Expects the entry to be in the table already, since the sizes tested here count it and a rebuild
// picks it up from there.
void User::indexEntry(const PrivilegeTable::value_type& entry) {
    if (_privileges.size() <= kWalkedPrivilegesMax)
        return;
    // Keeps the index at most half full. The ninth pattern finds it empty and builds 64 slots,
    // which last until the 33rd pattern makes 66 exceed 64.
    if (_privileges.size() * 2 > _index.size()) {
        rebuildIndex();
        return;
    }
    placeInIndex(entry);
}

// Needs a free slot, and a pattern not yet indexed, as it doesn't look for duplicates.
void User::placeInIndex(const PrivilegeTable::value_type& entry) {
    const std::size_t hash = indexHash(entry.first.matchType(), entry.first.ns().ns());
    const std::size_t slotMask = _index.size() - 1;
    std::size_t slot = hash & slotMask;
    while (_index[slot].entry)
        slot = (slot + 1) & slotMask;
    _index[slot] = IndexSlot{hash, &entry};
}

// Leaves the index empty for up to eight patterns, where look-ups walk the table instead.
void User::rebuildIndex() {
    _index.clear();
    if (_privileges.size() <= kWalkedPrivilegesMax)
        return;
    // Room for the table to double before the index is built again.
    std::size_t slots = 1;
    // Nine patterns ask for at least 36 slots, which rounds up to 64.
    while (slots < _privileges.size() * 4)
        slots *= 2;
    _index.assign(slots, IndexSlot{0, nullptr});
    for (const PrivilegeTable::value_type& entry : _privileges)
        placeInIndex(entry);
}

bool User::isDatabaseProbed(StringData dbname) const {
    return std::find(_probedDatabases.begin(), _probedDatabases.end(), dbname.toString()) != _probedDatabases.end();
}

void User::setRoles(RoleNameIterator roles) {
    // Cleared before the first name is read, so the iterator must not run over this user's own
    // roles.
    _roles.clear();
    while (roles.more())
        _roles.insert(roles.next());
}

void User::addRoles(const std::vector<RoleName>& roles) {
    _roles.insert(roles.begin(), roles.end());
}

// Actions on a pattern already held are merged into its entry: find and then insert on one
// collection leave a single privilege with both. The index needs no change then, as the entry
// stays where it is.
void User::addPrivilege(const Privilege& privilege) {
    const auto it = _privileges.find(privilege.getResourcePattern());
    if (it == _privileges.end()) {
        indexEntry(*_privileges.emplace(privilege.getResourcePattern(), privilege).first);
        _matchTypesHeld |= matchTypeBit(privilege.getResourcePattern().matchType());
    }
    else
        it->second.addActions(privilege.getActions());
}

void User::addPrivileges(const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges)
        addPrivilege(privilege);
}

void User::setPrivileges(const PrivilegeVector& privileges) {
    // The index goes first because its slots point at entries that the next line destroys.
    _index.clear();
    _privileges.clear();
    _matchTypesHeld = 0;
    for (const Privilege& privilege : privileges) {
        // When the list repeats a pattern the last privilege replaces the earlier one, whereas
        // addPrivilege would merge their actions.
        _privileges.insert_or_assign(privilege.getResourcePattern(), privilege);
        _matchTypesHeld |= matchTypeBit(privilege.getResourcePattern().matchType());
    }
    // One build after the loop serves the whole list, instead of indexing each entry as it
    // arrives.
    rebuildIndex();
}

void User::markDatabaseProbed(StringData dbname) {
    // Keeps each database once, so repeated marking doesn't lengthen the list that
    // isDatabaseProbed scans.
    if (!isDatabaseProbed(dbname))
        _probedDatabases.push_back(dbname.toString());
}

// Returns copies, one per distinct pattern and in the table's order, which need not be the order
// in which they were added.
PrivilegeVector User::getPrivileges() const {
    PrivilegeVector privileges;
    for (const auto& entry : _privileges)
        privileges.push_back(entry.second);
    return privileges;
}

}  // namespace telvo
