/*
 * Simulates one HID interface that answers output reports with input reports. write() records
 * every report and, unless fault settings or unplugging intervene, passes its payload to a
 * SimUnitModel. That model is the local one, or, for 11- and 43-byte reports, the one routeLocked
 * picks from the FR/TO bytes at the end. Each answer, framed by buildInputReport, is copied into
 * the deque of every open reader. read() hands out a reader's front report once it is ready and
 * not held, and otherwise waits on m_arrived; a timed-out read releases held answers. All state is
 * under m_mutex, and the m_faults counters are used up in request order.
 */
#include "sim/SimHidUnit.h"

#include <algorithm>
#include <cerrno>

namespace sim {

// The result wraps at 8 bits: unit 0 gives 0x05, unit 2 gives 0x25, and unit 16 gives 261 & 0xFF =
// 0x05 again.
std::uint8_t UnitAddressByte(int unitNumber) {
    return static_cast<std::uint8_t>((unitNumber * 16 + 5) & 0xFF);
}

SimHidUnit::SimHidUnit(Config config, std::shared_ptr<SimUnitModel> local)
    : m_config(config), m_local(std::move(local)) {
    // A zero output length takes the input length.
    if (m_config.outputReportLength == 0) {
        m_config.outputReportLength = m_config.inputReportLength;
    }
    auto& d = m_description;
    d.attributes = {m_config.vendorId, m_config.productId, m_config.versionNumber};
    d.caps.usagePage = 0xFF00;
    d.caps.usage = 0x0001;
    d.caps.inputReportByteLength = m_config.inputReportLength;
    d.caps.outputReportByteLength = m_config.outputReportLength;
    // One vendor-defined value control of 8-bit fields per direction, as the units declare.
    const auto vendorBytes = [](std::uint16_t length) {
        platform::HidControlCap cap;
        cap.usagePage = 0xFF00;
        cap.usageMin = cap.usageMax = 0x0001;
        cap.bitSize = 8;
        // The count excludes the leading report-ID byte; a report length of 1 or less gets no
        // value cap at all.
        cap.reportCount = static_cast<std::uint16_t>(length > 0 ? length - 1 : 0);
        return cap;
    };
    if (m_config.inputReportLength > 1) {
        d.valueCaps[0].push_back(vendorBytes(m_config.inputReportLength));
        d.caps.numberInputValueCaps = 1;
    }
    if (m_config.outputReportLength > 1) {
        d.valueCaps[1].push_back(vendorBytes(m_config.outputReportLength));
        d.caps.numberOutputValueCaps = 1;
    }
    for (std::uint16_t i = 0; i < m_config.inputButtonCaps; ++i) {
        platform::HidControlCap cap;
        cap.usagePage = 0x0C;  // consumer controls
        // Buttons take consecutive usages starting at 0xE9, one per button.
        cap.usageMin = cap.usageMax = static_cast<std::uint16_t>(0xE9 + i);
        cap.bitSize = 1;
        cap.reportCount = 1;
        d.buttonCaps[0].push_back(cap);
    }
    d.caps.numberInputButtonCaps = m_config.inputButtonCaps;
}

void SimHidUnit::addRemoteUnit(std::shared_ptr<SimUnitModel> unit) {
    std::lock_guard lock(m_mutex);
    m_remote.push_back(std::move(unit));
}

void SimHidUnit::setFaults(const SimFaults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
}

void SimHidUnit::unplug() {
    {
        std::lock_guard lock(m_mutex);
        m_unplugged = true;
    }
    m_arrived.notify_all();
}

bool SimHidUnit::isOpenable() const {
    std::lock_guard lock(m_mutex);
    return m_config.openable && !m_unplugged;
}

void SimHidUnit::setOpenable(bool openable) {
    std::lock_guard lock(m_mutex);
    m_config.openable = openable;
}

void SimHidUnit::setAccessDenied(bool denied) {
    std::lock_guard lock(m_mutex);
    m_accessDenied = denied;
}

bool SimHidUnit::isAccessDenied() const {
    std::lock_guard lock(m_mutex);
    return m_accessDenied;
}

bool SimHidUnit::isUnplugged() const {
    std::lock_guard lock(m_mutex);
    return m_unplugged;
}

void SimHidUnit::injectInputReport(std::vector<std::uint8_t> report, std::uint32_t delayMs) {
    // Zero-padded or truncated to the input length; only readers open now receive it.
    report.resize(m_config.inputReportLength, 0);
    {
        std::lock_guard lock(m_mutex);
        deliverLocked(Clock::now() + std::chrono::milliseconds(delayMs), std::move(report));
    }
    m_arrived.notify_all();
}

// Each reader gets its own copy, so readers opened later never see this report.
void SimHidUnit::deliverLocked(Clock::time_point readyAt, std::vector<std::uint8_t> report, bool held) {
    for (auto& [id, queue] : m_readers) {
        queue.push_back({readyAt, report, held});
    }
}

// Releases held answers in every reader, not only in the one that timed out.
void SimHidUnit::releaseHeldLocked() {
    for (auto& [id, queue] : m_readers) {
        for (Pending& pending : queue) {
            pending.held = false;
        }
    }
}

int SimHidUnit::openReader() {
    std::lock_guard lock(m_mutex);
    const int id = m_nextReader++;
    // Creates the empty queue that deliverLocked fills from now on.
    m_readers[id];
    return id;
}

void SimHidUnit::closeReader(int reader) {
    std::lock_guard lock(m_mutex);
    // Pending reports are discarded, and later reads with this id fail with EBADF.
    m_readers.erase(reader);
}

std::vector<std::vector<std::uint8_t>> SimHidUnit::writtenReports() const {
    std::lock_guard lock(m_mutex);
    return m_written;
}

std::size_t SimHidUnit::writeCount() const {
    std::lock_guard lock(m_mutex);
    return m_written.size();
}

bool SimHidUnit::addressed() const {
    // Only these lengths carry FR and TO in their last two bytes.
    return m_config.inputReportLength == 11 || m_config.inputReportLength == 43;
}

platform::HidIoResult SimHidUnit::write(std::span<const std::uint8_t> report) {
    platform::HidIoResult result;
    {
        std::lock_guard lock(m_mutex);
        // Checks run in order: unplugged, then failed writes, then length; none of them records
        // the report.
        if (m_unplugged) {
            result.status = platform::HidIoStatus::Unplugged;
            result.error = platform::errnoError("write", ENODEV);
            return result;
        }
        if (m_faults.failWrites) {
            result.status = platform::HidIoStatus::Failed;
            result.error = platform::errnoError("write", EPIPE);
            return result;
        }
        if (report.size() != m_config.outputReportLength) {
            result.status = platform::HidIoStatus::Failed;
            result.error = platform::errnoError("write", EINVAL);
            return result;
        }
        m_written.emplace_back(report.begin(), report.end());
        // The report is recorded first, so the write that reaches the count is stored and reported
        // Ok but gets no answer. Example: with 3, the third write unplugs the interface, and every
        // later read sees Unplugged.
        if (m_faults.unplugAfterWrites >= 0 &&
            m_written.size() >= static_cast<std::size_t>(m_faults.unplugAfterWrites)) {
            // The unit goes away before it can answer this report.
            m_unplugged = true;
        } else {
            handleRequestLocked(report);
        }
        result.status = platform::HidIoStatus::Ok;
        // With shortWrites set, one byte fewer is reported although the whole report was stored
        // and answered.
        result.bytes = m_faults.shortWrites ? report.size() - 1 : report.size();
    }
    m_arrived.notify_all();
    return result;
}

// Routes by TO. A TO of 0x00 goes to the local unit. An FR of 0x01 searches the remote units by
// address byte. A TO of 0x07 finds the remote unit numbered 99. Otherwise the local unit is tried,
// then the remote units. replyFr is left unchanged when nothing matches.
SimUnitModel* SimHidUnit::routeLocked(std::uint8_t fr, std::uint8_t to, std::uint8_t& replyFr) {
    SimUnitModel* target = nullptr;
    if (to == 0x00) {
        target = m_local.get();
    } else if (fr == 0x01) {
        // Hub forwarding: the hub passes the report on to the unit attached behind it.
        for (const auto& unit : m_remote) {
            if (UnitAddressByte(unit->unitNumber()) == to) {
                target = unit.get();
                break;
            }
        }
    } else if (to == 0x07) {
        for (const auto& unit : m_remote) {
            if (unit->unitNumber() == 99) {
                target = unit.get();
                break;
            }
        }
    } else if (m_local && UnitAddressByte(m_local->unitNumber()) == to) {
        target = m_local.get();
    } else {
        for (const auto& unit : m_remote) {
            if (UnitAddressByte(unit->unitNumber()) == to) {
                target = unit.get();
                break;
            }
        }
        // Example: a TO of 0x05 reaches the local unit even if its own address byte is 0x25, and
        // the reply carries FR 0x05.
        if (target == nullptr && to == UnitAddressByte(0)) {
            // Unit 0 names the unit on the USB side, whatever its number in a chain; it answers
            // as unit 0.
            replyFr = to;
            return m_local.get();
        }
    }
    if (target != nullptr) {
        replyFr = UnitAddressByte(target->unitNumber());
    }
    return target;
}

std::vector<std::uint8_t> SimHidUnit::buildInputReport(const std::vector<std::uint8_t>& replyMessage,
                                                       std::uint8_t fr, std::uint8_t to) const {
    const std::size_t length = m_config.inputReportLength;
    std::vector<std::uint8_t> report(length, 0);
    // Byte 0 stays 0 for the report ID. Example: an 11-byte report puts up to 8 message bytes at
    // 1..8, FR at 9 and TO at 10. Longer messages are cut off, and the unused room is zero-padded.
    const std::size_t room = addressed() ? length - 3 : length - 1;
    std::copy_n(replyMessage.begin(), std::min(room, replyMessage.size()), report.begin() + 1);
    if (addressed()) {
        report[length - 2] = fr;
        report[length - 1] = to;
    }
    return report;
}

void SimHidUnit::handleRequestLocked(std::span<const std::uint8_t> report) {
    const std::size_t length = report.size();
    // Silence checks run in order. silentAfterRequests is counted down before routing, so a
    // request that finds no unit still uses up a count; with 2, the third request onward is
    // silent.
    if (length < 3) {
        return;
    }
    if (m_faults.silentForever) {
        return;
    }
    if (m_faults.silentRequests > 0) {
        --m_faults.silentRequests;
        return;
    }
    if (m_faults.silentAfterRequests == 0) {
        return;
    }
    if (m_faults.silentAfterRequests > 0) {
        --m_faults.silentAfterRequests;
    }

    std::uint8_t requestFr = 0;
    std::uint8_t requestTo = 0;
    std::size_t payloadEnd = length;
    if (addressed()) {
        requestFr = report[length - 2];
        requestTo = report[length - 1];
        payloadEnd = length - 2;
    }
    std::uint8_t replyFr = 0;
    // Unaddressed interfaces always go to the local unit, and their reply FR stays 0.
    SimUnitModel* unit = addressed() ? routeLocked(requestFr, requestTo, replyFr) : m_local.get();
    if (unit == nullptr) {
        return;
    }
    // The payload excludes the report ID and the FR/TO bytes: for 11 bytes it is bytes 1..8.
    auto reply = unit->answer(report.subspan(1, payloadEnd - 1));
    // Replies need at least two bytes, because the faults below rewrite bytes 0 and 1.
    if (!reply || reply->size() < 2) {
        return;
    }

    const auto readyAt = Clock::now();
    const bool held = m_faults.answerAfterTimeOut;
    // The one-shot count is cleared here, while the every-answer count stays. The rejected copies
    // have bit 0x10 of byte 0 flipped and are queued ahead of the real answer.
    const int rejected = m_faults.rejectedBeforeAnswer + m_faults.rejectedBeforeEveryAnswer;
    m_faults.rejectedBeforeAnswer = 0;
    for (int i = 0; i < rejected; ++i) {
        auto wrong = *reply;
        wrong[0] ^= 0x10;
        // The reply's TO is the request's FR.
        deliverLocked(readyAt, buildInputReport(wrong, replyFr, requestFr), held);
    }
    // At most one of these two applies to a reply, and replyFFFF is checked first.
    if (m_faults.replyFFFF > 0) {
        --m_faults.replyFFFF;
        (*reply)[0] = 0xFF;
        (*reply)[1] = 0xFF;
    } else if (m_faults.wrongCode > 0) {
        --m_faults.wrongCode;
        (*reply)[0] ^= 0x10;
    }
    if (m_faults.wrongEcho > 0 && reply->size() >= 8) {
        --m_faults.wrongEcho;
        for (std::size_t i = 2; i < 8; ++i) {
            (*reply)[i] ^= 0x55;
        }
    }
    if (m_faults.wrongFr > 0) {
        --m_faults.wrongFr;
        // Adds one to the unit number in the high nibble, wrapping at 8 bits.
        replyFr = static_cast<std::uint8_t>(replyFr + 0x10);
    }
    deliverLocked(readyAt, buildInputReport(*reply, replyFr, requestFr), held);
}

platform::HidIoResult SimHidUnit::read(int reader, std::span<std::uint8_t> report, std::uint32_t timeoutMs) {
    platform::HidIoResult result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Unplugging is checked first, so pending reports are no longer readable afterwards.
        if (m_unplugged) {
            result.status = platform::HidIoStatus::Unplugged;
            result.error = platform::errnoError("read", ENODEV);
            return result;
        }
        const auto it = m_readers.find(reader);
        if (it == m_readers.end()) {
            result.status = platform::HidIoStatus::Failed;
            result.error = platform::errnoError("read", EBADF);
            return result;
        }
        auto& inbox = it->second;
        const auto now = Clock::now();
        // Only the front is considered, so a held or not-yet-ready front also holds back every
        // report behind it.
        if (!inbox.empty() && !inbox.front().held && inbox.front().readyAt <= now) {
            const auto& pending = inbox.front().report;
            const std::size_t count = std::min(report.size(), pending.size());
            std::copy_n(pending.begin(), count, report.begin());
            // A short caller buffer truncates the report, and a long one is zero-filled past it.
            std::fill(report.begin() + static_cast<std::ptrdiff_t>(count), report.end(), 0);
            inbox.pop_front();
            result.status = platform::HidIoStatus::Ok;
            result.bytes = count;
            return result;
        }
        if (now >= deadline) {
            releaseHeldLocked();
            // Wakes other readers, whose held answers have just become readable.
            m_arrived.notify_all();
            result.status = platform::HidIoStatus::TimedOut;
            return result;
        }
        auto wakeAt = deadline;
        // A held front waits until the deadline or a notification, since no time alone makes it
        // ready.
        if (!inbox.empty() && !inbox.front().held) {
            wakeAt = std::min(wakeAt, inbox.front().readyAt);
        }
        m_arrived.wait_until(lock, wakeAt);
    }
}

}  // namespace sim
