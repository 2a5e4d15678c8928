#include "protocol/CurlMultiDriver.h"

#include <QSocketNotifier>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace protocol {

struct CurlMultiDriver::SocketWatch {
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;

    // A notifier may be the one whose signal is running: it is switched off now and deleted later.
    static void retire(QSocketNotifier *&notifier) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
    }
    ~SocketWatch() {
        retire(read);
        retire(write);
    }
};

CurlMultiDriver::CurlMultiDriver(std::function<void()> afterAction, QObject *parent)
    : QObject(parent), m_afterAction(std::move(afterAction)) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    m_curlTimer.setSingleShot(true);
    connect(&m_curlTimer, &QTimer::timeout, this, [this] { drive(CURL_SOCKET_TIMEOUT, 0); });

    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onCurlTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

CurlMultiDriver::~CurlMultiDriver() {
    curl_multi_cleanup(m_multi);
    m_sockets.clear();
}

int CurlMultiDriver::onSocket(CURL *, int socket, int what, void *self, void *) {
    static_cast<CurlMultiDriver *>(self)->watchSocket(socket, what);
    return 0;
}

void CurlMultiDriver::watchSocket(int socket, int what) {
    if (what == CURL_POLL_REMOVE) {
        m_sockets.erase(socket);
        return;
    }
    std::unique_ptr<SocketWatch> &watch = m_sockets[socket];
    if (!watch)
        watch = std::make_unique<SocketWatch>();
    const auto follow = [&](QSocketNotifier *&notifier, QSocketNotifier::Type type, bool wanted, int event) {
        if (wanted && !notifier) {
            notifier = new QSocketNotifier(socket, type, this);
            connect(notifier, &QSocketNotifier::activated, this,
                    [this, socket, event] { drive(socket, event); });
        }
        if (notifier)
            notifier->setEnabled(wanted);
    };
    follow(watch->read, QSocketNotifier::Read, what & CURL_POLL_IN, CURL_CSELECT_IN);
    follow(watch->write, QSocketNotifier::Write, what & CURL_POLL_OUT, CURL_CSELECT_OUT);
}

int CurlMultiDriver::onCurlTimer(CURLM *, long timeoutMs, void *self) {
    auto &driver = *static_cast<CurlMultiDriver *>(self);
    // libcurl must not be called back from inside this function: the timer calls it from the loop.
    if (timeoutMs < 0)
        driver.m_curlTimer.stop();
    else
        driver.m_curlTimer.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void CurlMultiDriver::drive(int socket, int eventMask) {
    int running = 0;
    curl_multi_socket_action(m_multi, socket, eventMask, &running);
    m_afterAction();
}

} // namespace protocol
