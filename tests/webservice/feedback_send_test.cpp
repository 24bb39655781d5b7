/*
 * Sends feedback from a real window to a local test HTTP server and checks what arrives and what
 * the user is told. The fixture points the service host at the server and gives the posting code
 * the server's CA file. TearDown restores the host, clears the CA file and translation table, and
 * frees any open window. Results are read right after PressSend, so sending must finish within the
 * click. The cases cover the success answer, failure answers, the https-to-http fallback and when
 * it must not happen, time-outs, and input refused before sending.
 */
#include "core/identity.h"
#include "core/translate.h"
#include "support/httpserver.h"
#include "support/shellrecorder.h"
#include "webservice/feedback.h"
#include "webservice/postform.h"
#include "webservice/webconfig.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::HttpServer;
using Fields = QList<QPair<QString, QString>>;

// The one error text expected for every failed delivery, whatever the cause.
const QString FailureText =
    QStringLiteral("Something went wrong. Your feedback could not be delivered.\r\r"
                   "Please try again later.");

class FeedbackSend : public ::testing::Test {
protected:
    void SetUp() override {
        ProductName = QStringLiteral("Velmora");
        CaptionText = QStringLiteral("QUENTAR - Velmora");
        VersionText = QStringLiteral("1.3");
        // Kept so TearDown can put back the host that the tests overwrite.
        FPreviousHost = webconfig::Host();
        // Lets the https attempt accept the test server's certificate; the untrusted-certificate
        // test clears it again.
        SetPostFormCaFileForTests(HttpServer::CaCertificateFile());
    }

    void TearDown() override {
        if (form)
            form->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetPostFormCaFileForTests(QString());
        SetTranslationTableForTests(QString(), QStringList());
        webconfig::SetHostForTests(FPreviousHost);
    }

    // Opens a window that posts to server (the window frees itself when it closes).
    void Open(const HttpServer& target) { Open(target.HostAndPort()); }
    // The host is set before the window exists, so it is already in place whenever the window
    // reads it.
    void Open(const QString& host) {
        webconfig::SetHostForTests(host);
        form = new TFeedbackForm;
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    }

    // Sets what the server answers on the feedback script path; the status defaults to 200.
    void Answer(const QByteArray& body, int status = 200) {
        HttpServer::Reply reply;
        reply.status = status;
        reply.body = body;
        server.SetReply(webconfig::FeedbackScriptPath, reply);
    }

    template <class T> T* Child(const char* name) {
        T* child = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    void Click(const char* panel) { QTest::mouseClick(Child<QWidget>(panel), Qt::LeftButton); }
    QPlainTextEdit* Memo() { return Child<QPlainTextEdit>("Memo1"); }
    QLineEdit* Email() { return Child<QLineEdit>("Edit1"); }
    void PressSend() { Child<QPushButton>("BitBtn1")->click(); }
    bool Chosen(const char* panel) { return Child<feedback::TChoicePanel>(panel)->Chosen(); }

    // The window is gone once the deletions it asked for have run.
    bool Closed() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return form.isNull();
    }

    // Builds the fields in the order the server should receive them; e-mail is included only when
    // given.
    static Fields Expected(const QString& feedbackText, const QString& email = QString()) {
        Fields fields{{"cmd", "feedback"},
                      {"appname", "QUENTAR - Velmora"},
                      {"version", "1.3"},
                      {"feedback", feedbackText}};
        if (!email.isEmpty())
            fields.append({QStringLiteral("email"), email});
        return fields;
    }

    // The ASSERT inside returns from this helper only; the checks after it are skipped when the
    // count is not one.
    void ExpectOneMessage(platform::TMsgIcon icon, const QString& caption, const QString& text) {
        ASSERT_EQ(shell.messages.size(), 1u);
        EXPECT_EQ(shell.messages[0].icon, icon);
        EXPECT_EQ(shell.messages[0].caption, caption);
        EXPECT_EQ(shell.messages[0].text, text);
    }
    void ExpectDelivered() {
        ExpectOneMessage(platform::TMsgIcon::Information, QStringLiteral("Success"),
                         QStringLiteral("Your feedback is received.\r\rThank you!"));
        EXPECT_TRUE(Closed());
    }

    HttpServer server;
    testsupport::ShellRecorder shell;
    QPointer<TFeedbackForm> form;

private:
    QString FPreviousHost;
};

TEST_F(FeedbackSend, LikeWithEmptyMemoSendsTheLabelAndOneCarriageReturn) {
    Answer("OK");
    Open(server);
    Click("Panel4");
    // An e-mail of only spaces adds no email field to the request.
    Email()->setText(QStringLiteral("   ")); // blank counts as no e-mail
    PressSend();

    // Exactly one request: a secure POST to the feedback script carrying the like label and one
    // CR.
    const std::vector<HttpServer::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].secure);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/php/feedback.php");
    EXPECT_EQ(requests[0].fields, Expected(QStringLiteral("I like it!\r")));
    ExpectDelivered();
}

TEST_F(FeedbackSend, DislikeAfterLikeSendsOnlyTheDislikeLabel) {
    Answer("OK");
    Open(server);
    Click("Panel4");
    Click("Panel5");
    Click("Panel5"); // choosing it again keeps it chosen
    EXPECT_TRUE(Chosen("Panel5"));
    PressSend();
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_EQ(server.Requests()[0].fields, Expected(QStringLiteral("I dislike it!\r")));
    ExpectDelivered();
}

// The sent label stays English, with the shown text in parentheses. The success caption and each
// sentence of the message are translated on their own and joined with a double CR.
TEST_F(FeedbackSend, TranslationSendsTheEnglishLabelWithTheShownTextAndTranslatesEachPiece) {
    SetTranslationTableForTests(QStringLiteral("de"),
                                {QStringLiteral("{I like it!}Gef\u00e4llt mir!"),
                                 QStringLiteral("{Success}Erfolg"),
                                 QStringLiteral("{Your feedback is received.}Angekommen."),
                                 QStringLiteral("{Thank you!}Danke!")});
    Answer("OK");
    Open(server);
    // A click on the picture chooses the like panel, just as a click on the panel does.
    Click("Image1");
    PressSend();
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_EQ(server.Requests()[0].fields,
              Expected(QStringLiteral("I like it! (Gef\u00e4llt mir!)\r")));
    ExpectOneMessage(platform::TMsgIcon::Information, QStringLiteral("Erfolg"),
                     QStringLiteral("Angekommen.\r\rDanke!"));
}

// Leading blanks and trailing breaks are trimmed, the inner break arrives as CR LF, and &, = and %
// arrive exactly as typed. The e-mail is trimmed and sent last.
TEST_F(FeedbackSend, MemoIsTrimmedWithCrLfInsideAndTheEmailComesLast) {
    Answer("OK");
    Open(server);
    QTest::keyClicks(Memo(), QStringLiteral("  "));
    QTest::keyClick(Memo(), Qt::Key_Return);
    QTest::keyClicks(Memo(), QStringLiteral(" first line"));
    QTest::keyClick(Memo(), Qt::Key_Return);
    QTest::keyClicks(Memo(), QStringLiteral("second & last=1 %"));
    Memo()->insertPlainText(QStringLiteral(" \u00fc  ")); // QTest types ASCII only
    QTest::keyClick(Memo(), Qt::Key_Return);
    QTest::keyClick(Memo(), Qt::Key_Return);
    Email()->setText(QStringLiteral("  first.last+tag@example.com \t"));
    PressSend();
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_EQ(server.Requests()[0].fields,
              Expected(QStringLiteral("first line\r\nsecond & last=1 % \u00fc"),
                       QStringLiteral("first.last+tag@example.com")));
    ExpectDelivered();
}

struct AnswerCase {
    const char* body;
    bool delivered;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.body));
}

class FeedbackAnswers : public FeedbackSend, public ::testing::WithParamInterface<AnswerCase> {};

// An answer that is not OK shows the failure message and leaves the window, the choice, the memo
// and the e-mail as they were. A second Send then posts the same fields again.
TEST_P(FeedbackAnswers, OnlyOkIsSuccessAndAFailureKeepsEverything) {
    Answer(GetParam().body);
    Open(server);
    Click("Panel5");
    Memo()->setPlainText(QStringLiteral("Text"));
    Email()->setText(QStringLiteral("me@example.org"));
    PressSend();
    // An answer over https is final: no second attempt over http.
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_TRUE(server.Requests()[0].secure);
    if (GetParam().delivered) {
        ExpectDelivered();
        return;
    }
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"), FailureText);
    ASSERT_FALSE(Closed());
    EXPECT_TRUE(Chosen("Panel5"));
    EXPECT_FALSE(Chosen("Panel4"));
    EXPECT_EQ(Memo()->toPlainText(), QStringLiteral("Text"));
    EXPECT_EQ(Email()->text(), QStringLiteral("me@example.org"));

    // Send can be pressed again, and the same feedback goes out.
    shell.messages.clear();
    Answer("OK");
    PressSend();
    ASSERT_EQ(server.RequestCount(), 2);
    EXPECT_EQ(server.Requests()[1].fields, server.Requests()[0].fields);
    ExpectDelivered();
}

INSTANTIATE_TEST_SUITE_P(Bodies, FeedbackAnswers,
                         ::testing::Values(AnswerCase{"OK", true}, AnswerCase{"OK\r\n", true},
                                           AnswerCase{"\n OK \n", true}, AnswerCase{"ok", false},
                                           AnswerCase{"OK.", false}, AnswerCase{"", false},
                                           AnswerCase{"<html>OK</html>", false}));

// An https error status counts as a final answer, so no http attempt follows.
TEST_F(FeedbackSend, HttpsErrorPageIsFailureWithoutHttpAttempt) {
    Answer("Internal Server Error", 500);
    Open(server);
    Click("Panel4");
    PressSend();
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_TRUE(server.Requests()[0].secure);
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"), FailureText);
    EXPECT_FALSE(Closed());
}

// The TLS handshake is refused, so only the plain http request reaches the server and is recorded;
// its OK counts as delivered.
TEST_F(FeedbackSend, HttpsRefusedThenHttpOkIsSuccess) {
    HttpServer plainOnly(HttpServer::Tls::Refuse);
    HttpServer::Reply ok;
    ok.body = "OK\r\n";
    plainOnly.SetReply(webconfig::FeedbackScriptPath, ok);
    Open(plainOnly);
    Click("Panel4");
    PressSend();
    const std::vector<HttpServer::Request> requests = plainOnly.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].secure);
    EXPECT_EQ(requests[0].fields, Expected(QStringLiteral("I like it!\r")));
    ExpectDelivered();
}

// Without the CA file the certificate is not trusted, and nothing at all may be sent, over https
// or http.
TEST_F(FeedbackSend, UntrustedCertificateIsFailureWithoutHttpAttempt) {
    // Someone answers in the service's name: the text must not go to them in clear.
    SetPostFormCaFileForTests(QString());
    Answer("OK");
    Open(server);
    Click("Panel4");
    PressSend();
    EXPECT_EQ(server.RequestCount(), 0) << "the feedback went out over plain http";
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"), FailureText);
    EXPECT_FALSE(Closed());
}

TEST_F(FeedbackSend, CertificateForAnotherHostIsFailureWithoutHttpAttempt) {
    Answer("OK");
    // Reaching the same server under another host name leaves the certificate not matching the
    // host.
    Open(QStringLiteral("localhost:%1").arg(server.Port()));
    Click("Panel4");
    PressSend();
    EXPECT_EQ(server.RequestCount(), 0) << "the feedback went out over plain http";
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"), FailureText);
}

TEST_F(FeedbackSend, NoServerAtAllIsFailure) {
    // Nothing listens on the port, so both attempts fail and the window stays open.
    Open(QStringLiteral("127.0.0.1:%1").arg(HttpServer::UnusedPort()));
    Click("Panel4");
    PressSend();
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"), FailureText);
    EXPECT_FALSE(Closed());
}

// Unlike an answer, an https time-out does lead to an http attempt, so the server sees two
// requests.
TEST_F(FeedbackSend, SilentServerTimesOutOverHttpsThenHttp) {
    HttpServer::Reply silence;
    silence.silent = true;
    server.SetReply(webconfig::FeedbackScriptPath, silence);
    Open(server);
    Click("Panel4");
    QElapsedTimer timer;
    timer.start();
    PressSend();
    const qint64 elapsed = timer.elapsed();
    const std::vector<HttpServer::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].secure);
    EXPECT_FALSE(requests[1].secure);
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"), FailureText);
    // Each attempt waits out its 3 000 ms answer time-out, and no more than a few times that.
    EXPECT_GE(elapsed, 2 * 3000 - 200);
    EXPECT_LT(elapsed, 4 * 3000 + 5000);
}

// The address is checked before sending; the error message leaves all input in place.
TEST_F(FeedbackSend, InvalidEmailShowsItsMessageAndSendsNothing) {
    Answer("OK");
    Open(server);
    Click("Panel4");
    Email()->setText(QStringLiteral("me@example"));
    PressSend();
    EXPECT_EQ(server.RequestCount(), 0);
    ExpectOneMessage(platform::TMsgIcon::Error, QStringLiteral("Failure"),
                     QStringLiteral("Invalid e-mail address!"));
    ASSERT_FALSE(Closed());
    EXPECT_EQ(Email()->text(), QStringLiteral("me@example"));
    EXPECT_TRUE(Chosen("Panel4"));
}

// A blank memo with no choice is nothing to send, even with a valid e-mail: a beep, no message, no
// request.
TEST_F(FeedbackSend, NothingToSendBeepsAndSendsNothing) {
    Answer("OK");
    Open(server);
    Memo()->setPlainText(QStringLiteral("  \n\t\n "));
    Email()->setText(QStringLiteral("me@example.org"));
    PressSend();
    EXPECT_EQ(shell.beeps, 1);
    EXPECT_TRUE(shell.messages.empty());
    EXPECT_EQ(server.RequestCount(), 0);
    EXPECT_FALSE(Closed());
}

} // namespace
