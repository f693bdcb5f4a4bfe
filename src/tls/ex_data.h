#pragma once

// The slots this program keeps in the library's objects. The library numbers such slots per
// library context, and every worker has a library context of its own: each slot is registered
// in each of them under the same number and with the same callbacks, so that an object made in
// any of them finds its data under the one number, and its data is freed with it.

namespace quorvelin {

enum class ExSlot {
  contextEndpoint,  // SSL_CTX: the Endpoint it was built for, which it owns
  contextSessions,  // SSL_CTX: the store of a listener's sessions, which it shares
  backendSessions,  // SSL: the dialling tunnel's store of backend sessions
  pinFailure,       // SSL: the failure text of a refused pinned-certificate check
};

// The slot's number, registered in the global default library context on first use.
int exIndex(ExSlot slot);

// Registers every slot in the calling thread's default library context, fresh from
// OSSL_LIB_CTX_new, under the numbers of the global default; false where it cannot.
bool registerExSlots();

}  // namespace quorvelin
