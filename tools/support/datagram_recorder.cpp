// Datagrams recorded in the background.
#include "datagram_recorder.h"

namespace support {

DatagramRecorder::DatagramRecorder(uint16_t port) : endpoint_(port) {
    if (endpoint_.ok()) {
        recorder_ = std::thread([this] { recordLoop(); });
    }
}

DatagramRecorder::~DatagramRecorder() {
    stop_ = true;
    if (recorder_.joinable()) {
        recorder_.join();
    }
}

void DatagramRecorder::recordLoop() {
    while (!stop_) {
        std::optional<Datagram> d = endpoint_.receive(std::chrono::milliseconds(20));
        if (d) {
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.push_back(std::move(*d));
            arrived_.notify_all();
        }
    }
}

bool DatagramRecorder::waitForCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return datagrams_.size() >= n; });
}

std::optional<size_t> DatagramRecorder::waitFor(const std::string& text,
                                                std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    arrived_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < datagrams_.size(); ++i) {
            if (datagrams_[i].text().find(text) != std::string::npos) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<Datagram> DatagramRecorder::datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

std::vector<std::string> DatagramRecorder::texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Datagram& d : datagrams_) {
        out.push_back(d.text());
    }
    return out;
}

size_t DatagramRecorder::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_.size();
}

}  // namespace support
