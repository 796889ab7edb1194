#pragma once
// The background tick of a client: a thread started with the first stream pipe that, once a
// second, takes the host lock and polls the pipes, so that messages from a server reach their
// handlers between API calls. It stops when the last stream pipe is destroyed.
namespace kocomm {

constexpr int kTickMillis = 1000;

// Creates what the tick thread is started, stopped and woken with; the start-up routine calls
// it once, before any pipe exists.
void createTickControl();
void startTick();
void stopTick();
// One tick: polls unless a Wait is in progress. The caller holds the host lock.
void tick();

}  // namespace kocomm
