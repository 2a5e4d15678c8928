// Runs inside a function that also holds Qt's qwebchannel.js, so QWebChannel does not become a page global.
// Gives every frame the handler it posts orders to, window.webkit.messageHandlers.tessarinAction. Only the
// main frame has a web channel: it forwards its own bodies over it, and those of its child frames, which
// reach it as window messages whose origin the browser sets, so a frame cannot pass for another. Bodies
// posted before the channel is ready are queued and sent in order once it is. postMessage answers with a
// promise that settles when the client has taken the message, as the message handlers of newer engines do.
var transport = typeof qt === 'object' && qt !== null ? qt.webChannelTransport : undefined;
var PromiseType = Promise;
var frameMark = 'tessarinxFrameOrder';
var takenMark = 'tessarinxFrameOrderTaken';
var sendable = function (body) {
    // A function would be taken for the channel's reply callback; like a symbol, it cannot be sent.
    return typeof body === 'function' || typeof body === 'symbol' ? null : body;
};
var handler;
if (transport && window === window.top) {
    var bridge = null;
    var pending = [];
    var send = function (message) {
        var done = function () { message.resolve(); };
        if (message.origin === undefined)
            bridge.postMessage('tessarinAction', message.body, done);
        else
            bridge.postFrameMessage(message.origin, 'tessarinAction', message.body, done);
    };
    var take = function (message) {
        if (bridge)
            send(message);
        else
            pending.push(message);
    };
    handler = {
        postMessage: function (body) {
            body = sendable(body);
            return new PromiseType(function (resolve) { take({ body: body, resolve: resolve }); });
        }
    };
    window.addEventListener('message', function (event) {
        var data = event.data;
        if (event.source === window || !event.source || data === null || typeof data !== 'object' ||
            data[frameMark] !== true)
            return;
        var source = event.source, serial = data.serial;
        take({ origin: event.origin, body: data.body, resolve: function () {
            var taken = {};
            taken[takenMark] = serial;
            source.postMessage(taken, '*');
        } });
    });
    new QWebChannel(transport, function (channel) {
        bridge = channel.objects.tessarinBridge;
        pending.splice(0).forEach(send);
    });
} else if (window !== window.top) {
    var serials = 0;
    var waiting = {};
    window.addEventListener('message', function (event) {
        var data = event.data;
        if (event.source !== window.top || data === null || typeof data !== 'object' || !(takenMark in data))
            return;
        var resolve = waiting[data[takenMark]];
        delete waiting[data[takenMark]];
        if (resolve)
            resolve();
    });
    handler = {
        postMessage: function (body) {
            var message = { serial: ++serials, body: sendable(body) };
            message[frameMark] = true;
            return new PromiseType(function (resolve) {
                waiting[message.serial] = resolve;
                window.top.postMessage(message, '*');
            });
        }
    };
}
if (handler) {
    var webkit = window.webkit = window.webkit || {};
    webkit.messageHandlers = webkit.messageHandlers || {};
    webkit.messageHandlers.tessarinAction = handler;
}
