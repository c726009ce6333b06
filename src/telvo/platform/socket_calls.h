// The socket, resolver and poll calls of the networking code: thin wrappers
// over the BSD socket interface. Descriptors are ints (-1 for none);
// addresses are a sockaddr_storage and its length. A call that can fail
// returns -1 (or false) and leaves the reason as the calling thread's last
// socket error (errno), which lastSocketError reads and the classification
// helpers sort. Resolver calls return their own result codes (EAI_*), which
// resolverErrorText turns into text.
//
// Every call is safe from any thread; a descriptor itself belongs to its
// owner, and only shutdownSocket may be called on a descriptor another
// thread is blocked on (closing it under that thread neither wakes it nor
// keeps the number from being reused).
#pragma once

#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <netinet/in.h>

namespace telvo::platform {

// A new descriptor of the family and type (SOCK_STREAM by default), or -1.
int createSocket(int family, int type = SOCK_STREAM);
// Closes the descriptor; 0 or -1.
int closeSocket(int fd);
// Ends both directions (SHUT_RDWR), waking a call blocked on the descriptor
// in another thread; 0 or -1.
int shutdownSocket(int fd);

// Receive and send time-outs in milliseconds (SO_RCVTIMEO, SO_SNDTIMEO);
// 0 is none. true on success.
bool setReceiveTimeoutMillis(int fd, int millis);
bool setSendTimeoutMillis(int fd, int millis);
// The time-out as set, in milliseconds; false when it cannot be read.
bool getReceiveTimeoutMillis(int fd, int* millis);
bool getSendTimeoutMillis(int fd, int* millis);

// TCP_NODELAY, SO_KEEPALIVE, SO_REUSEADDR and IPV6_V6ONLY turned on.
bool setNoDelay(int fd);
bool setKeepAlive(int fd);
bool setReuseAddress(int fd);
bool setIPv6Only(int fd);
// SO_LINGER on with no linger time: closing the socket then resets the
// connection instead of ending it in order.
bool setResetOnClose(int fd);
// O_NONBLOCK on (true) or off (false).
bool setNonBlocking(int fd, bool nonBlocking);

int bindSocket(int fd, const sockaddr* address, socklen_t length);
int listenSocket(int fd, int backlog);
// An accepted descriptor (blocking, close-on-exec) with the peer's address
// in *peer and *peerLength, or -1 (on a non-blocking listening descriptor
// with nothing pending the error is a time-out, see isTimedOutError).
int acceptSocket(int fd, sockaddr_storage* peer, socklen_t* peerLength);

// How a connect with a bounded wait ended. failed leaves the connect's own
// error as the last socket error.
enum class ConnectOutcome { connected, failed, timedOut };
// Starts a non-blocking connect on a blocking descriptor. inProgress means
// the caller waits with waitForConnect; the descriptor stays non-blocking
// until waitForConnect (or a failure) returns it to blocking mode.
enum class ConnectStart { connected, inProgress, failed };
ConnectStart startConnect(int fd, const sockaddr* address, socklen_t length);
// Waits at most timeoutMillis for a started connect to end, then returns the
// descriptor to blocking mode.
ConnectOutcome waitForConnect(int fd, int timeoutMillis);
// Returns the descriptor to blocking mode, keeping the last socket error.
void endConnect(int fd);

// One send() with MSG_NOSIGNAL (a peer's hang-up is an error, never
// SIGPIPE): the bytes sent, or -1.
ssize_t sendSome(int fd, const void* data, std::size_t length);
// One recv() with no flags: the bytes received, 0 when the peer closed, or -1.
ssize_t recvSome(int fd, void* buffer, std::size_t length);

// One descriptor of a poll: the caller sets fd and wantRead; pollSockets sets
// the rest. events holds the raw poll() bits (POLLIN, POLLRDNORM, ...).
struct PollEntry {
    int fd = -1;
    bool wantRead = true;
    short events = 0;
    bool readable = false;
    bool hangUp = false;
    bool error = false;
    bool invalid = false;
};
// Polls the entries for at most timeoutMillis (0 returns at once): the
// number of entries with events, 0 when the wait ran out, or -1.
int pollSockets(PollEntry* entries, std::size_t count, int timeoutMillis);

// The descriptor's local address (getsockname); 0 or -1.
int localSocketAddress(int fd, sockaddr_storage* address, socklen_t* length);

// Resolves host and service (getaddrinfo) for stream sockets of the family
// (AF_INET or AF_UNSPEC), only as a numeric address when numericHost. On
// success (0) the first answer is copied into *address when it fits, and
// *length is that answer's length in any case (a length above
// sizeof(sockaddr_storage) means nothing was copied). Otherwise the
// resolver's result code.
int resolveFirstAddress(const char* host, const char* service, int family, bool numericHost,
                        sockaddr_storage* address, socklen_t* length);
// The resolver's code for a host that was not found (EAI_NONAME).
bool isHostNotFound(int resolverCode);
// The numeric host text of an address (getnameinfo, NI_NUMERICHOST; for
// IPv4 the same dotted quad through inet_ntop): 0, or the resolver's result
// code.
int numericHostText(const sockaddr* address, socklen_t length, std::string* text);
// The resolver's message for its result code.
std::string resolverErrorText(int resolverCode);

// The calling thread's last socket error, and a way to set it.
int lastSocketError();
void setLastSocketError(int code);
// The error set for a simulated unreachable network (ENETUNREACH).
int networkUnreachableError();

// EAGAIN/EWOULDBLOCK: a time-out under SO_RCVTIMEO/SO_SNDTIMEO, or nothing
// pending on a non-blocking descriptor.
bool isTimedOutError(int code);
bool isAddressInUseError(int code);
bool isBadDescriptorError(int code);
bool isConnectionAbortedError(int code);
// EMFILE or ENFILE.
bool isOutOfDescriptorsError(int code);

}  // namespace telvo::platform
