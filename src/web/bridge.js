// Runs inside a function that also holds Qt's qwebchannel.js, so QWebChannel does not become a page global.
// Gives the page the handler it posts orders to, window.webkit.messageHandlers.tessarinAction, and forwards
// each body to the client over this page's own web channel. Bodies posted before the channel is ready are
// queued and sent in order once it is. postMessage answers with a promise that settles when the client has
// taken the message, as the message handlers of newer engines do.
var transport = typeof qt === 'object' && qt !== null ? qt.webChannelTransport : undefined;
if (transport) {
    var PromiseType = Promise;
    var bridge = null;
    var pending = [];
    var send = function (message) {
        bridge.postMessage('tessarinAction', message.body, function () { message.resolve(); });
    };
    var handler = {
        postMessage: function (body) {
            // A function would be taken for the channel's reply callback; like a symbol, it cannot be sent.
            if (typeof body === 'function' || typeof body === 'symbol')
                body = null;
            return new PromiseType(function (resolve) {
                var message = { body: body, resolve: resolve };
                if (bridge)
                    send(message);
                else
                    pending.push(message);
            });
        }
    };
    var webkit = window.webkit = window.webkit || {};
    webkit.messageHandlers = webkit.messageHandlers || {};
    webkit.messageHandlers.tessarinAction = handler;
    new QWebChannel(transport, function (channel) {
        bridge = channel.objects.tessarinBridge;
        pending.splice(0).forEach(send);
    });
}
