#pragma once

// Until the service has set up its tunnels, every block the program frees is wiped first: the
// configuration's reader and parser, and the copies of its records, leave pass phrases and key
// texts behind in freed memory, where a later look at the process's memory would find them.

#include <string>

namespace quorvelin {

// From now on freed blocks are left as they are: a wipe on every free would cost the relay.
void stopWipingFreedMemory();

// Wipes a secret text and gives its memory back.
void forgetSecret(std::string& text);

// Wipes the stack below the caller's frame, where calls that have returned leave what they held:
// a writer's buffer, a reader's chunk.
void wipeStackBelow();

}  // namespace quorvelin
