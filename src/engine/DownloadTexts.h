#pragma once

#include "engine/DownloadFileInfo.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>

namespace engine {

// The texts a user reads about the downloads, one of each for the window and the command line.

// The state text of a status: "대기중", "전송중", "중지", "취소", "완료", "연결중"; both failure states
// read "에러".
QString statusLabel(DownloadStatus status);

// Size and speed texts as the queue shows them.
// A number with one digit after the point, rounded as "%.1f" does; "." whatever the locale.
QString oneDecimalText(double value);
QString formatByteSize(qint64 bytes);          // "0Byte", "1.5KB", "10.0MB", ...
QString formatTransferSpeed(double kibPerSec); // "0.0KB/s", "512.0KB/s", "1.5MB/s"
// "1시간 5분", "2분 5초", "45초".
QString durationText(qint64 seconds);

// The queue at a glance: how many items show each state text, and while a file is transferring, the
// time the rest of the queue needs at the current speed.
struct QueueCounts {
    qsizetype total = 0;
    std::array<qsizetype, 8> byStatus{}; // by the status's raw value
    qint64 remainingBytes = 0;           // still to fetch for the items that are not finished
    double transferSpeed = 0;            // KiB/s of the items transferring now
    bool transferring = false;

    static QueueCounts of(const QList<DownloadFileInfo> &items);

    qsizetype count(DownloadStatus status) const { return byStatus[static_cast<size_t>(status)]; }
    // Seconds left at the current speed; negative while nothing transfers or the speed is below 1 KiB/s.
    qint64 secondsLeft() const;
    // "전체 7 · 완료 2 · 대기중 3 · 전송중 1 · 에러 1 · 남은 시간 약 2분 5초": states that no item has are
    // left out; the two failure states count together under their one text.
    QString text() const;
};

// The texts of the alerts and of the questions asked before a step that cannot be undone.
struct AlertTexts {
    static constexpr const char *title = "알림"; // the application's own alerts
    static constexpr const char *ok = "확인";
    static constexpr const char *cancel = "취소";
    static constexpr const char *webTitle = "웹알림"; // a pop-up page's alerts and confirms

    static constexpr const char *downloadsComplete = "다운로드가 완료되었습니다.";
    // The completion message, with the count of failed items when there are any: a run that failed is
    // not reported as a plain success.
    static QString downloadsCompleteText(qsizetype failedCount);

    static constexpr const char *closeWhileDownloading = "현재 다운로드 중입니다. 정말 종료하시겠습니까?";
    // %1: how many items are chosen.
    static constexpr const char *deleteWithFiles =
        "선택한 항목 %1개를 목록에서 지우고 받은 파일도 삭제합니다. 계속하시겠습니까?";
    // Followed on its next line by the reason.
    static constexpr const char *storeLockFailed =
        "설정 폴더에 다운로드 목록의 잠금 파일을 만들 수 없어 시작할 수 없습니다.";

    // What became of the file of the generated cipher pair. %1: the file, %2: where it is kept aside.
    static constexpr const char *cipherFileKeptAside =
        "암호 키 파일 %1 에 쓸 수 있는 키가 없어 새 키를 만들었습니다. 이전 파일은 %2 에 보관했고, 새 키로 "
        "읽을 "
        "수 없는 저장된 다운로드 목록도 따로 보관합니다.";
    // %1: the file, %2: why it could not be kept aside.
    static constexpr const char *cipherFileLeft = "암호 키 파일 %1 에 쓸 수 있는 키가 없지만 따로 보관할 수 "
                                                  "없어 그대로 두었습니다 (%2). 이번 실행에서는 "
                                                  "다운로드 목록을 읽거나 저장하지 않습니다.";
    // %1: why the new pair could not be stored; followed by oldCipherFileKeptAs when the old file was moved.
    static constexpr const char *cipherPairNotStored = "새 암호 키를 저장하지 못했습니다 (%1). 이번 실행에서 "
                                                       "저장한 다운로드 목록은 다시 시작한 뒤에 읽을 수 "
                                                       "없습니다.";
    static constexpr const char *oldCipherFileKeptAs = " 이전 암호 키 파일은 %1 에 보관했습니다.";
};

} // namespace engine
