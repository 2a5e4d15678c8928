#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An in-process service on 127.0.0.1 whose answers each test writes: the two client endpoints answer
// through handlers, and /files/NAME serves the registered bodies with Range support.
class MiniService {
public:
    struct Answer {
        int status = 200;
        std::string body;
        int delayMs = 0;
    };
    using Handler = std::function<Answer(const nlohmann::json &request)>;

    MiniService();
    ~MiniService();

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string fileUrl(const std::string &name) const { return origin() + "/files/" + name; }

    void onDownloadInfo(Handler handler);
    void onFileInfo(Handler handler);
    void addFile(const std::string &name, std::string content);
    // Each file request waits this long before its answer's head is sent.
    void delayFileAnswers(int ms) { m_fileDelayMs = ms; }

    // Answers of the download-address endpoint that return this address for every request.
    void answerAddress(const std::string &url);

    int downloadInfoRequests() const { return m_downloadInfoRequests; }
    int fileInfoRequests() const { return m_fileInfoRequests; }
    int fileRequests() const { return m_fileRequests; }
    std::vector<nlohmann::json> fileInfoBodies() const;
    std::vector<std::string> rangeHeaders() const;

private:
    void serve(const std::string &jsonText, httplib::Response &response, Handler &handler,
               std::atomic<int> &counter, std::vector<nlohmann::json> *bodies);

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    Handler m_downloadInfo;
    Handler m_fileInfo;
    std::map<std::string, std::string> m_files;
    std::vector<nlohmann::json> m_fileInfoBodies;
    std::vector<std::string> m_ranges;
    std::atomic<int> m_downloadInfoRequests{0};
    std::atomic<int> m_fileInfoRequests{0};
    std::atomic<int> m_fileRequests{0};
    std::atomic<int> m_fileDelayMs{0};
};
