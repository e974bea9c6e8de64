#include "rw_lock.h"

void ReaderWriterLock::lock_shared() {
  std::unique_lock<std::mutex> lock(gate);
  writers_gone.wait(lock, [this] { return writers_waiting == 0 && !writer_inside; });
  ++readers;
}

void ReaderWriterLock::unlock_shared() {
  std::lock_guard<std::mutex> lock(gate);
  // The last reader wakes every waiting writer; waking only one could leave it asleep behind
  // another writer that then takes the lock and releases it without a reader ever leaving again.
  if (--readers == 0) readers_gone.notify_all();
}

void ReaderWriterLock::lock_exclusive() {
  std::unique_lock<std::mutex> lock(gate);
  ++writers_waiting;
  readers_gone.wait(lock, [this] { return readers == 0 && !writer_inside; });
  --writers_waiting;
  writer_inside = true;
}

void ReaderWriterLock::unlock_exclusive() {
  {
    std::lock_guard<std::mutex> lock(gate);
    writer_inside = false;
  }
  readers_gone.notify_all();
  writers_gone.notify_all();
}

int ReaderWriterLock::waiting_writers() {
  std::lock_guard<std::mutex> lock(gate);
  return writers_waiting;
}
