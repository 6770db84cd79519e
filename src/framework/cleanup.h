// The per-call list of things to give back.
//
// Right after an acquisition succeeds the function adds a record saying how to
// release it; it leaves, on every path, through `return cleanup.finish(result);`
// which runs the records the result selects, newest first: always-records every
// time, failure-only records when the result is negative. Labels number the
// adding sites in source order; nothing reads them back.
#pragma once

#include <orbsys/orbsys.h>

#include <cassert>
#include <cstdint>

namespace orbnlxf {

template <int32_t Capacity>
class CleanupList {
  public:
    CleanupList() = default;
    CleanupList(const CleanupList &) = delete;
    CleanupList &operator=(const CleanupList &) = delete;

    void add(int32_t label, int32_t kind, void *target, jsys_releaseFn release) {
        assert(count_ < Capacity && "cleanup list too small for this function's longest path");
        records_[count_] = jsys_cleanupRecord{label, kind, target, release};
        ++count_;
    }

    // The executor's own result is ignored: the caller's result is the answer.
    int32_t finish(int32_t result) {
        jsys_cleanupExecute_(records_, &count_, &result, -1);
        return result;
    }

  private:
    jsys_cleanupRecord records_[Capacity] = {};
    int32_t count_ = 0;
};

// A typed release function turned into the record's `int32_t (void *)`, so
// that no function is ever called through a pointer of another type.
template <class T, int32_t (*Release)(T *)>
int32_t releaseAs(void *target) {
    return Release(static_cast<T *>(target));
}

}  // namespace orbnlxf
