// Ending online mode wherever it runs, for the calls that take the instruments away
// (connect, disconnect) and so must leave no acquisition thread on them.
#pragma once

namespace norvak {

// Ends online mode on every slot, attached or not, as NorvakLib_StopOnlineMode ends it
// on one: each attached slot gets the stop (entry line, guard, "B", the wait for the
// thread), and online mode that no stop reached (its instrument is no longer attached,
// or the guard refused the stop) ends without the stop command: OnlineActive cleared,
// the acquisition thread told to end and joined, its blocks released. Afterwards
// OnlineActive is clear and no acquisition thread runs, so NorvakLib_Close succeeds.
// Safe from any thread at any time, beside any other start or stop; from the event
// handler (on the acquisition thread) it only tells the thread to end.
void EndOnlineModeEverywhere();

}  // namespace norvak
