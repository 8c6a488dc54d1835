#pragma once
// The Windows side of the hand-off to the UI thread: tasks posted with post_to_main wait until the
// thread that runs the message loop has made the queue's hidden window.
namespace qvn::desktop {

// Makes the queue's message-only window on the calling thread, which from then on runs every posted
// task from its message loop (tasks posted before this run at the loop's first pass). False when
// the window cannot be made. Call once, from the thread that then pumps messages.
bool start_main_queue();

// Destroys the window on the UI thread when the loop is over; tasks still queued are dropped.
void stop_main_queue();

} // namespace qvn::desktop
