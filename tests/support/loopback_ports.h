#pragma once

// Ports on 127.0.0.1 for tests that need fixed, known ports (code-server instances, whose ports a
// controller counts up from a first one). Test processes run in parallel, so each takes a block
// of its own at a random place below the kernel's ephemeral range (32768-60999), where no passing
// connection holds one; the ports the app uses for real (9001 on, 9400) are never handed out.

namespace testsupport {

// The first of `count` consecutive ports that nothing listens on or is bound to right now (each
// is bound once, briefly, to check). Fails the test (and returns 0) when none is found.
int freeLoopbackPorts(int count);

// Whether something accepts connections on 127.0.0.1:`port`.
bool loopbackPortListening(int port);

}  // namespace testsupport
