#pragma once
// Tells the latest job of an owner from the ones it replaced. The owner takes a
// number when it starts a job and hands it to the job's worker; the worker's
// report carries it back, and the owner applies the report only while the
// number is still current. One thread (the owner's) uses a ticket.
namespace pelmora {

class TJobTicket {
public:
    // Starts a new job: every number handed out before is stale from now on.
    unsigned Take() { return ++FNumber; }
    // Makes every number handed out so far stale, without starting a job.
    void Drop() { ++FNumber; }
    // The latest number handed out (or dropped).
    unsigned Current() const { return FNumber; }
    bool IsCurrent(unsigned Number) const { return Number == FNumber; }

private:
    unsigned FNumber = 0;
};

} // namespace pelmora
