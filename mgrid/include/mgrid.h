/*
 * libmgrid: multi-connection download of one file over HTTP range requests.
 *
 * Three C functions drive one transfer at a time. Every text in and out is NUL-terminated UTF-8 JSON.
 * All three return at once, whatever the disk or the server does: they never wait for the library's
 * threads, which do the work and report its end through the status record. They may be called from any
 * thread; calls are serialised inside the library. At the end of the process a transfer still running is
 * stopped and given up to two seconds to save what it holds; its files then survive the process's end
 * as they survive a kill.
 *
 * Start record (argument of startDownload): one JSON object whose ten members must all be present and
 * be JSON strings (other members are ignored, but for the optional "downloadfolder"):
 *   "site"           caller's site word (not used for the transfer)
 *   "server"         "host:port" of the HTTP server, e.g. "files.example:80"
 *   "serverfilename" URL path starting with "/", as the address writes it: percent-escapes are kept
 *                    and sent unchanged ("%2F" stays "%2F"); only bytes that may not stand in a path
 *                    (space, control and non-ASCII bytes, and " # < > ? [ \ ] ^ ` { | }) are escaped
 *   "index"          caller's item key, echoed in every status record
 *   "hash"           caller's file word (not used for the transfer)
 *   "filesize"       expected size in bytes as a decimal text, or "" when unknown
 *   "localfilename"  path of the save file; its folder must exist unless "downloadfolder" is given
 *   "user_name"      not used
 *   "user_pwd"       not used
 *   "user_params"    query text appended after "?" unchanged (omitted from the URL when empty)
 *   "downloadfolder" optional: a folder that "localfilename" lies below; the save file, its missing
 *                    folders and the side folder are opened or created without following any symbolic
 *                    link below it (the folder itself may be a link), and a link met there fails the
 *                    transfer with state 7. Without it only the save file itself is opened without
 *                    following a link.
 * The file fetched is "http://" + server + serverfilename + "?" + user_params.
 *
 * The save file always holds a correct contiguous prefix of the remote file. Data beyond that prefix is
 * kept in the side folder localfilename + MGRID_SIDE_FOLDER_SUFFIX: one side file ("seg-0") that holds
 * every byte received at its own offset, and the control record MGRID_CONTROL_RECORD that says which
 * ranges it holds (both mode 0600, the folder 0700: the record holds the address with its query). While
 * the transfer runs the save file keeps its prefix; once every range is there, and only while the save
 * path still names the save file, the prefix is copied into the side file, which is flushed and then
 * renamed over the save file (keeping the save file's permissions), and the control record and the
 * folder are removed. Otherwise the save file keeps the prefix it had when the transfer started, so that
 * nothing a stopped transfer still does touches it; the next start appends the held bytes that continue
 * the prefix before it fetches the rest.
 *
 * The control record's member MGRID_CONTROL_FILES lists by name the folder's files that are the
 * library's; only those and the record are ever removed, and the folder only when nothing else is left
 * in it. The side file never takes the name of a file already there that is not the library's (the
 * transfer fails with state 7 instead). A link or a file in the side folder's place is neither followed
 * nor removed: a transfer that needs the side folder then fails with state 7. A caller may clear the
 * side state of a save file the library is not working on by the same rule: remove the files the record
 * lists, then the record, then the folder if it is empty.
 *
 * A later start for the same save file, server, path and size resumes from the prefix and the kept
 * ranges (the query may differ: it carries per-request parameters). Every request of a transfer
 * carries If-Range with the validator of its first answer (its strong ETag, else its Last-Modified; a
 * weak ETag is none), which the control record keeps for resuming, and which is also kept with the save
 * file where the HTTP client keeps its own (so either resumes the other's prefix only while the file is
 * unchanged). A 206 that names another validator, or a 200 with the whole file under another one, means
 * the file changed on its host: the transfer fails with state 6, and the prefix and the side state are
 * discarded so that the next start fetches the file anew (a transfer already asked to stop leaves them
 * for the next start to judge). A host that names no validator cannot be checked; its file resumes on
 * the size alone. A server that ignores ranges gets one connection, which writes straight into the save
 * file: the file starts again from byte 0, or, when that answer states no length, its bytes are compared
 * with the prefix the file holds before it goes on past it. The size the server reports wins over
 * "filesize".
 *
 * Status record (result of getDownInfo): one JSON object with
 *   "state"             integer, see MGRID_STATE_* below
 *   "index"             string, the "index" of the last start record ("" when there was none)
 *   "filesize"          integer, total size reported by the server, or the start record's size
 *                       until the server has answered (0 when neither is known)
 *   "speed"             integer, receive rate in KiB per second averaged over the last 1.5 seconds
 *   "current_file_size" integer, bytes held: the save file's prefix plus every segment byte kept in
 *                       the side folder
 *   "receive_size"      integer, body bytes received and kept during the present run
 *
 * Connections: 8 by default; the environment variable MGRID_CONNECTIONS (1 to 32), read at each start,
 * overrides it. A connection turned away with 429 or 503 while others work is given up. A segment that
 * fails 6 times in a row without progress fails the transfer.
 */
#ifndef MGRID_H
#define MGRID_H

#if defined(_WIN32)
#define MGRID_API __declspec(dllexport)
#else
#define MGRID_API __attribute__((visibility("default")))
#endif

/*
 * Values of "state"; codes 5 and above are failures.
 *  -1 stopping: stopDownload (or a new start) asked the transfer to end; its threads are still writing
 *     what they hold and saving the control record. State 4 follows, or the state the transfer had come
 *     to meanwhile.
 *   0 idle: no transfer started yet
 *   1 preparing: opening files, connecting, asking the server for the size
 *   2 downloading: receiving data
 *   3 complete: the save file holds the whole remote file; the side folder is removed
 *   4 stopped: stopDownload ended the transfer; the control record is kept for a later start
 *   5 bad start record: missing, not JSON, a member missing or not a string, "filesize" not a
 *     decimal, "server" not a plain host[:port], a path without a leading "/", an empty save path,
 *     a "downloadfolder" that is not a string or that the save path does not lie below
 *   6 network: connection, HTTP status or range answer still failing after retries
 *   7 local file: the save file or side folder could not be opened or written, or the finished file
 *     is no longer at the save path (removed, moved or replaced while it was written; the side state
 *     is then discarded)
 *   8 size mismatch: the save file is larger than the remote file, the finished file does not have the
 *     expected size, or the first answer gives the file another size than expected (the side state,
 *     cut for the old size, is then discarded; the prefix stays)
 */
#define MGRID_STATE_STOPPING (-1)
#define MGRID_STATE_IDLE 0
#define MGRID_STATE_PREPARING 1
#define MGRID_STATE_DOWNLOADING 2
#define MGRID_STATE_COMPLETE 3
#define MGRID_STATE_STOPPED 4
#define MGRID_STATE_BAD_RECORD 5
#define MGRID_STATE_NETWORK 6
#define MGRID_STATE_LOCAL_FILE 7
#define MGRID_STATE_SIZE_MISMATCH 8

/* The side folder of a save file is localfilename + MGRID_SIDE_FOLDER_SUFFIX; its control record is the
 * JSON object in MGRID_CONTROL_RECORD, whose member MGRID_CONTROL_FILES is an array of the plain names of
 * the folder's files that are the library's. */
#define MGRID_SIDE_FOLDER_SUFFIX ".mgrid"
#define MGRID_CONTROL_RECORD "control.json"
#define MGRID_CONTROL_FILES "files"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts fetching the file named by the start record into "localfilename". A transfer that is still
 * running is stopped first (as by stopDownload); the new one stays in state 1 and touches no file until
 * the old one's threads have ended, so two transfers never write at once. Returns a result object
 *   {"error": <0 when started, else the failure state>, "localfile": <save path>, "subtitle": ""}
 * owned by the library and valid until the next startDownload call on the same thread. A rejected record
 * also shows as state 5 in the following status records. Never returns NULL.
 */
MGRID_API const char *startDownload(const char *startRecordJson);

/*
 * Returns the status record of the present (or last) transfer. The text is owned by the library and
 * stays valid until the next getDownInfo call on the same thread. Never returns NULL.
 */
MGRID_API const char *getDownInfo(void);

/*
 * Asks a running transfer to end and returns at once: the state is -1 (stopping) while its connections
 * are cancelled, the bytes received are written and the control record is saved, then 4. The save file
 * keeps its correct prefix and a later start resumes from it. A finished transfer keeps its state;
 * without any transfer the call does nothing.
 */
MGRID_API void stopDownload(void);

#ifdef __cplusplus
}
#endif

#endif
