/*
 * Keeps pending alerts in three parallel arrays under one count, so a slot number means the same
 * entry in each. Adding writes at the count, removing closes the gap, and holdsBack() scans only
 * the slots in use.
 */
#include "core/AlertQueue.h"

namespace varnhold {

int AlertQueue::append(const QString& RemA, const QString& RemP, const QString& LocP)
{
    if (isFull())
        return -1;
    const int t = AlertCount_;
    AlertRemA_[t] = RemA;
    AlertRemP_[t] = RemP;
    AlertLocP_[t] = LocP;
    ++AlertCount_;
    return t;
}

bool AlertQueue::ShiftAlertList(int t)
{
    if (t < 0 || t >= AlertCount_)
        return false;
    // With 4 entries and t = 1, slots 2 and 3 move to 1 and 2. Going upward copies a slot before
    // it is overwritten.
    for (int k = t + 1; k < AlertCount_; ++k) {
        AlertRemA_[k - 1] = AlertRemA_[k];
        AlertRemP_[k - 1] = AlertRemP_[k];
        AlertLocP_[k - 1] = AlertLocP_[k];
    }
    // The slot that falls out of use keeps its texts; nothing reads past the count.
    --AlertCount_;
    ++revision_;
    return true;
}

bool AlertQueue::holdsBack(const QString& RemA, const QString& RemP, const QString& LocP) const
{
    for (int k = 0; k < AlertCount_; ++k) {
        if (AlertRemA_[k] == RemA || AlertRemP_[k] == RemP || AlertLocP_[k] == LocP)
            return true;
    }
    return false;
}

const QString& AlertQueue::field(const Slots& column, int k)
{
    // Callers get a reference, so the empty text must outlive the call.
    static const QString none;
    if (k < 0 || k >= kSlots)
        return none;
    return column[k];
}

} // namespace varnhold
