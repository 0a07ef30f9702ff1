// The agent's status page. Everything it shows comes from the backend through the frame's bridge object
// `window.__KESTRIMOND__`: commands by name, four broadcast events, the window's minimise and hide, and
// the application version. Texts are always set as text content, never parsed as markup.
'use strict';

// The page's texts, one entry per language. Every language has the same 49 keys in the same order.
// `pendingMessage` alone has a placeholder; the two error prefixes are followed directly by the error text.
const i18n = {
  en: {
    legalNote: "Pairing is subject to the Terms of Use the parent accepted when creating their account.",
    linkPrivacy: "Privacy",
    linkTerms: "Terms",
    appTitle: "Child Mode",
    initializing: "Initializing…",
    registering: "Registering device…",
    waitingForPairing: "Waiting for pairing…",
    connectedAndMonitoring: "Connected and monitoring",
    monitoringPaused: "Monitoring paused",
    registrationFailed: "Registration failed: ",
    failedToInitialize: "Failed to initialize",
    waitingForApproval: "Waiting for parent approval…",
    pairingCode: "Pairing code",
    pairingSubtitle: "Enter this code in the Kestrimond app to pair this device",
    pairingHint: "Waiting for parent to enter the code…",
    parentHelpTitle: "Are you a parent?",
    parentHelpText: "Install this app on your child's computer. You use Kestrimond on your phone.",
    parentHelpQr: "Scan with your phone to get the Kestrimond app",
    createAccount: "Create account",
    howItWorks: "How it works",
    connectedTo: "Connected to",
    deviceId: "Device ID",
    monitoring: "Monitoring",
    lastReport: "Last report",
    active: "Active",
    paused: "Paused",
    pauseMonitoring: "Pause monitoring",
    resumeMonitoring: "Resume monitoring",
    unpairDevice: "Unpair device",
    pendingTitle: "Waiting for parent approval",
    pendingMessage: "Request to {action} has been sent to the parent.",
    pendingHint: "The parent will receive a notification to approve or deny this request.",
    pendingParentLabel: "Approval requested from",
    actionPause: "pause monitoring",
    actionUnpair: "unpair this device",
    actionQuit: "close the agent",
    shuttingDown: "Shutting down…",
    resetting: "Resetting…",
    resetFailed: "Reset failed: ",
    confirmUnpair: "Unpair this device?",
    confirmUnpairMessage: "This will disconnect the device from the parent account. You will need to pair again.",
    cancelRequest: "Cancel",
    confirmAction: "Confirm",
    noticeWhy: "Why",
    noticeTodo: "What you can do",
    noticeMessageParent: "Let my parent know",
    noticeSent: "Your message was sent to your parent.",
    noticeTryLater: "You can try again in a little while.",
    noticeDismiss: "Close",
  },
  tr: {
    legalNote: "Eşleştirme, ebeveynin hesabını oluştururken kabul ettiği Kullanım Koşullarına tabidir.",
    linkPrivacy: "Gizlilik",
    linkTerms: "Koşullar",
    appTitle: "Çocuk Modu",
    initializing: "Başlatılıyor…",
    registering: "Cihaz kaydediliyor…",
    waitingForPairing: "Eşleştirme bekleniyor…",
    connectedAndMonitoring: "Bağlı ve izleniyor",
    monitoringPaused: "İzleme duraklatıldı",
    registrationFailed: "Kayıt başarısız: ",
    failedToInitialize: "Başlatılamadı",
    waitingForApproval: "Ebeveyn onayı bekleniyor…",
    pairingCode: "Eşleştirme kodu",
    pairingSubtitle: "Bu cihazı eşleştirmek için bu kodu Kestrimond uygulamasına girin",
    pairingHint: "Ebeveynin kodu girmesi bekleniyor…",
    parentHelpTitle: "Ebeveyn misiniz?",
    parentHelpText: "Bu uygulamayı çocuğunuzun bilgisayarına kurun. Siz Kestrimond'u telefonunuzda kullanırsınız.",
    parentHelpQr: "Kestrimond uygulamasını edinmek için telefonunuzla tarayın",
    createAccount: "Hesap oluştur",
    howItWorks: "Nasıl çalışır",
    connectedTo: "Bağlı olduğu kişi",
    deviceId: "Cihaz kimliği",
    monitoring: "İzleme",
    lastReport: "Son rapor",
    active: "Etkin",
    paused: "Duraklatıldı",
    pauseMonitoring: "İzlemeyi duraklat",
    resumeMonitoring: "İzlemeyi sürdür",
    unpairDevice: "Cihaz eşleştirmesini kaldır",
    pendingTitle: "Ebeveyn onayı bekleniyor",
    pendingMessage: "{action} isteği ebeveyne gönderildi.",
    pendingHint: "Ebeveyn, bu isteği onaylamak ya da reddetmek için bir bildirim alacak.",
    pendingParentLabel: "Onay istenen kişi",
    actionPause: "İzlemeyi duraklatma",
    actionUnpair: "Bu cihazın eşleştirmesini kaldırma",
    actionQuit: "Uygulamayı kapatma",
    shuttingDown: "Kapatılıyor…",
    resetting: "Sıfırlanıyor…",
    resetFailed: "Sıfırlama başarısız: ",
    confirmUnpair: "Bu cihazın eşleştirmesi kaldırılsın mı?",
    confirmUnpairMessage: "Bu işlem cihazın ebeveyn hesabıyla bağlantısını keser. Cihazı yeniden eşleştirmeniz gerekir.",
    cancelRequest: "İptal",
    confirmAction: "Onayla",
    noticeWhy: "Neden",
    noticeTodo: "Neler yapabilirsin",
    noticeMessageParent: "Ebeveynime haber ver",
    noticeSent: "Mesajın ebeveynine gönderildi.",
    noticeTryLater: "Biraz sonra yeniden deneyebilirsin.",
    noticeDismiss: "Kapat",
  },
  ar: {
    legalNote: "يخضع الإقران لشروط الاستخدام التي وافق عليها الوالد عند إنشاء حسابه.",
    linkPrivacy: "الخصوصية",
    linkTerms: "الشروط",
    appTitle: "وضع الطفل",
    initializing: "جارٍ التهيئة…",
    registering: "جارٍ تسجيل الجهاز…",
    waitingForPairing: "في انتظار الإقران…",
    connectedAndMonitoring: "متصل والمراقبة تعمل",
    monitoringPaused: "المراقبة متوقفة مؤقتًا",
    registrationFailed: "فشل التسجيل: ",
    failedToInitialize: "تعذّر بدء التشغيل",
    waitingForApproval: "في انتظار موافقة الوالد…",
    pairingCode: "رمز الإقران",
    pairingSubtitle: "أدخل هذا الرمز في تطبيق Kestrimond لإقران هذا الجهاز",
    pairingHint: "في انتظار أن يُدخل الوالد الرمز…",
    parentHelpTitle: "هل أنت أحد الوالدين؟",
    parentHelpText: "ثبّت هذا التطبيق على حاسوب طفلك، واستخدم أنت Kestrimond على هاتفك.",
    parentHelpQr: "امسح الرمز بهاتفك للحصول على تطبيق Kestrimond",
    createAccount: "إنشاء حساب",
    howItWorks: "كيف يعمل",
    connectedTo: "متصل بـ",
    deviceId: "معرّف الجهاز",
    monitoring: "المراقبة",
    lastReport: "آخر تقرير",
    active: "تعمل",
    paused: "متوقفة مؤقتًا",
    pauseMonitoring: "إيقاف المراقبة مؤقتًا",
    resumeMonitoring: "استئناف المراقبة",
    unpairDevice: "إلغاء إقران الجهاز",
    pendingTitle: "في انتظار موافقة الوالد",
    pendingMessage: "تم إرسال طلب {action} إلى الوالد.",
    pendingHint: "سيتلقى الوالد إشعارًا للموافقة على هذا الطلب أو رفضه.",
    pendingParentLabel: "طُلبت الموافقة من",
    actionPause: "إيقاف المراقبة مؤقتًا",
    actionUnpair: "إلغاء إقران هذا الجهاز",
    actionQuit: "إغلاق التطبيق",
    shuttingDown: "جارٍ الإغلاق…",
    resetting: "جارٍ إعادة التعيين…",
    resetFailed: "فشلت إعادة التعيين: ",
    confirmUnpair: "إلغاء إقران هذا الجهاز؟",
    confirmUnpairMessage: "سيؤدي ذلك إلى فصل الجهاز عن حساب الوالد، وستحتاج إلى إقرانه من جديد.",
    cancelRequest: "إلغاء",
    confirmAction: "تأكيد",
    noticeWhy: "السبب",
    noticeTodo: "ما يمكنك فعله",
    noticeMessageParent: "أخبر والديّ",
    noticeSent: "تم إرسال رسالتك إلى والديك.",
    noticeTryLater: "يمكنك المحاولة مرة أخرى بعد قليل.",
    noticeDismiss: "إغلاق",
  },
  de: {
    legalNote: "Für die Kopplung gelten die Nutzungsbedingungen, die der Elternteil beim Erstellen seines Kontos akzeptiert hat.",
    linkPrivacy: "Datenschutz",
    linkTerms: "Nutzungsbedingungen",
    appTitle: "Kindermodus",
    initializing: "Wird gestartet…",
    registering: "Gerät wird registriert…",
    waitingForPairing: "Warten auf Kopplung…",
    connectedAndMonitoring: "Verbunden, Überwachung aktiv",
    monitoringPaused: "Überwachung pausiert",
    registrationFailed: "Registrierung fehlgeschlagen: ",
    failedToInitialize: "Start fehlgeschlagen",
    waitingForApproval: "Warten auf Zustimmung der Eltern…",
    pairingCode: "Kopplungscode",
    pairingSubtitle: "Geben Sie diesen Code in der Kestrimond-App ein, um dieses Gerät zu koppeln",
    pairingHint: "Warten, bis ein Elternteil den Code eingibt…",
    parentHelpTitle: "Sind Sie ein Elternteil?",
    parentHelpText: "Installieren Sie diese App auf dem Computer Ihres Kindes. Sie selbst nutzen Kestrimond auf Ihrem Handy.",
    parentHelpQr: "Mit dem Handy scannen, um die Kestrimond-App zu laden",
    createAccount: "Konto erstellen",
    howItWorks: "So funktioniert's",
    connectedTo: "Verbunden mit",
    deviceId: "Geräte-ID",
    monitoring: "Überwachung",
    lastReport: "Letzter Bericht",
    active: "Aktiv",
    paused: "Pausiert",
    pauseMonitoring: "Überwachung pausieren",
    resumeMonitoring: "Überwachung fortsetzen",
    unpairDevice: "Gerät entkoppeln",
    pendingTitle: "Warten auf Zustimmung der Eltern",
    pendingMessage: "Anfrage zum {action} wurde an die Eltern gesendet.",
    pendingHint: "Die Eltern erhalten eine Benachrichtigung, um diese Anfrage zu genehmigen oder abzulehnen.",
    pendingParentLabel: "Zustimmung angefragt bei",
    actionPause: "Pausieren der Überwachung",
    actionUnpair: "Entkoppeln dieses Geräts",
    actionQuit: "Beenden des Agenten",
    shuttingDown: "Wird beendet…",
    resetting: "Wird zurückgesetzt…",
    resetFailed: "Zurücksetzen fehlgeschlagen: ",
    confirmUnpair: "Dieses Gerät entkoppeln?",
    confirmUnpairMessage: "Dadurch wird das Gerät vom Elternkonto getrennt. Danach muss es erneut gekoppelt werden.",
    cancelRequest: "Abbrechen",
    confirmAction: "Bestätigen",
    noticeWhy: "Warum",
    noticeTodo: "Was du tun kannst",
    noticeMessageParent: "Meinen Eltern Bescheid geben",
    noticeSent: "Deine Nachricht wurde an deine Eltern gesendet.",
    noticeTryLater: "Du kannst es in Kürze noch einmal versuchen.",
    noticeDismiss: "Schließen",
  },
  es: {
    legalNote: "La vinculación está sujeta a los Términos de uso que el padre o la madre aceptó al crear su cuenta.",
    linkPrivacy: "Privacidad",
    linkTerms: "Términos",
    appTitle: "Modo Infantil",
    initializing: "Iniciando…",
    registering: "Registrando el dispositivo…",
    waitingForPairing: "Esperando la vinculación…",
    connectedAndMonitoring: "Conectado y supervisando",
    monitoringPaused: "Supervisión en pausa",
    registrationFailed: "Error de registro: ",
    failedToInitialize: "No se pudo iniciar",
    waitingForApproval: "Esperando la aprobación del padre…",
    pairingCode: "Código de vinculación",
    pairingSubtitle: "Introduce este código en la app Kestrimond para vincular este dispositivo",
    pairingHint: "Esperando a que el padre introduzca el código…",
    parentHelpTitle: "¿Eres padre o madre?",
    parentHelpText: "Instala esta app en el ordenador de tu hijo. Tú usas Kestrimond en tu teléfono.",
    parentHelpQr: "Escanea con tu teléfono para obtener la app Kestrimond",
    createAccount: "Crear cuenta",
    howItWorks: "Cómo funciona",
    connectedTo: "Conectado a",
    deviceId: "ID del dispositivo",
    monitoring: "Supervisión",
    lastReport: "Último informe",
    active: "Activa",
    paused: "En pausa",
    pauseMonitoring: "Pausar la supervisión",
    resumeMonitoring: "Reanudar la supervisión",
    unpairDevice: "Desvincular dispositivo",
    pendingTitle: "Esperando la aprobación del padre",
    pendingMessage: "La solicitud de {action} ha sido enviada al padre.",
    pendingHint: "El padre recibirá una notificación para aprobar o rechazar esta solicitud.",
    pendingParentLabel: "Aprobación solicitada a",
    actionPause: "pausar la supervisión",
    actionUnpair: "desvincular este dispositivo",
    actionQuit: "cerrar el agente",
    shuttingDown: "Cerrando…",
    resetting: "Restableciendo…",
    resetFailed: "Error al restablecer: ",
    confirmUnpair: "¿Desvincular este dispositivo?",
    confirmUnpairMessage: "El dispositivo se desconectará de la cuenta del padre. Tendrás que vincularlo de nuevo.",
    cancelRequest: "Cancelar",
    confirmAction: "Confirmar",
    noticeWhy: "Por qué",
    noticeTodo: "Qué puedes hacer",
    noticeMessageParent: "Avisar a mis padres",
    noticeSent: "Tu mensaje se ha enviado a tus padres.",
    noticeTryLater: "Puedes volver a intentarlo dentro de un rato.",
    noticeDismiss: "Cerrar",
  },
  fr: {
    legalNote: "L'association est soumise aux Conditions d'utilisation acceptées par le parent lors de la création de son compte.",
    linkPrivacy: "Confidentialité",
    linkTerms: "Conditions",
    appTitle: "Mode Enfant",
    initializing: "Initialisation…",
    registering: "Enregistrement de l'appareil…",
    waitingForPairing: "En attente d'association…",
    connectedAndMonitoring: "Connecté, surveillance active",
    monitoringPaused: "Surveillance en pause",
    registrationFailed: "Échec de l'enregistrement : ",
    failedToInitialize: "Échec de l'initialisation",
    waitingForApproval: "En attente de l'accord du parent…",
    pairingCode: "Code d'association",
    pairingSubtitle: "Saisissez ce code dans l'app Kestrimond pour associer cet appareil",
    pairingHint: "En attente de la saisie du code par le parent…",
    parentHelpTitle: "Vous êtes parent\u00a0?",
    parentHelpText: "Installez cette app sur l'ordinateur de votre enfant. Vous, vous utilisez Kestrimond sur votre téléphone.",
    parentHelpQr: "Scannez avec votre téléphone pour obtenir l'app Kestrimond",
    createAccount: "Créer un compte",
    howItWorks: "Comment ça marche",
    connectedTo: "Connecté à",
    deviceId: "ID de l'appareil",
    monitoring: "Surveillance",
    lastReport: "Dernier rapport",
    active: "Active",
    paused: "En pause",
    pauseMonitoring: "Mettre en pause la surveillance",
    resumeMonitoring: "Reprendre la surveillance",
    unpairDevice: "Dissocier l'appareil",
    pendingTitle: "En attente de l'accord du parent",
    pendingMessage: "La demande de {action} a été envoyée au parent.",
    pendingHint: "Le parent recevra une notification pour accepter ou refuser cette demande.",
    pendingParentLabel: "Accord demandé à",
    actionPause: "mettre en pause la surveillance",
    actionUnpair: "dissocier cet appareil",
    actionQuit: "fermer l'agent",
    shuttingDown: "Arrêt en cours…",
    resetting: "Réinitialisation…",
    resetFailed: "Échec de la réinitialisation : ",
    confirmUnpair: "Dissocier cet appareil\u00a0?",
    confirmUnpairMessage: "L'appareil sera déconnecté du compte parent. Il faudra l'associer à nouveau.",
    cancelRequest: "Annuler",
    confirmAction: "Confirmer",
    noticeWhy: "Pourquoi",
    noticeTodo: "Ce que tu peux faire",
    noticeMessageParent: "Prévenir mes parents",
    noticeSent: "Ton message a été envoyé à tes parents.",
    noticeTryLater: "Tu pourras réessayer dans un petit moment.",
    noticeDismiss: "Fermer",
  },
  hi: {
    legalNote: "पेयरिंग उन उपयोग की शर्तों के अधीन है, जिन्हें माता-पिता ने अपना खाता बनाते समय स्वीकार किया था।",
    linkPrivacy: "गोपनीयता",
    linkTerms: "शर्तें",
    appTitle: "बच्चा मोड",
    initializing: "शुरू हो रहा है…",
    registering: "डिवाइस का पंजीकरण हो रहा है…",
    waitingForPairing: "पेयरिंग की प्रतीक्षा है…",
    connectedAndMonitoring: "कनेक्टेड है, निगरानी चालू है",
    monitoringPaused: "निगरानी रुकी हुई है",
    registrationFailed: "पंजीकरण विफल: ",
    failedToInitialize: "शुरू नहीं हो सका",
    waitingForApproval: "माता-पिता की मंज़ूरी की प्रतीक्षा है…",
    pairingCode: "पेयरिंग कोड",
    pairingSubtitle: "इस डिवाइस को पेयर करने के लिए यह कोड Kestrimond ऐप में डालें",
    pairingHint: "माता-पिता के कोड डालने की प्रतीक्षा है…",
    parentHelpTitle: "क्या आप माता-पिता हैं?",
    parentHelpText: "यह ऐप अपने बच्चे के कंप्यूटर पर इंस्टॉल करें। आप अपने फ़ोन पर Kestrimond इस्तेमाल करते हैं।",
    parentHelpQr: "Kestrimond ऐप पाने के लिए अपने फ़ोन से स्कैन करें",
    createAccount: "खाता बनाएँ",
    howItWorks: "यह कैसे काम करता है",
    connectedTo: "इनसे कनेक्टेड",
    deviceId: "डिवाइस आईडी",
    monitoring: "निगरानी",
    lastReport: "पिछली रिपोर्ट",
    active: "चालू",
    paused: "रुकी हुई",
    pauseMonitoring: "निगरानी रोकें",
    resumeMonitoring: "निगरानी फिर शुरू करें",
    unpairDevice: "डिवाइस अनपेयर करें",
    pendingTitle: "माता-पिता की मंज़ूरी की प्रतीक्षा है",
    pendingMessage: "{action} का अनुरोध माता-पिता को भेजा गया है।",
    pendingHint: "माता-पिता को इस अनुरोध को मंज़ूर या अस्वीकार करने के लिए एक सूचना मिलेगी।",
    pendingParentLabel: "इनसे मंज़ूरी माँगी गई",
    actionPause: "निगरानी रोकने",
    actionUnpair: "इस डिवाइस को अनपेयर करने",
    actionQuit: "ऐप बंद करने",
    shuttingDown: "बंद हो रहा है…",
    resetting: "रीसेट हो रहा है…",
    resetFailed: "रीसेट विफल: ",
    confirmUnpair: "इस डिवाइस को अनपेयर करें?",
    confirmUnpairMessage: "इससे डिवाइस माता-पिता के खाते से डिस्कनेक्ट हो जाएगा। आपको इसे फिर से पेयर करना होगा।",
    cancelRequest: "रद्द करें",
    confirmAction: "पुष्टि करें",
    noticeWhy: "क्यों",
    noticeTodo: "तुम क्या कर सकते हो",
    noticeMessageParent: "मेरे माता-पिता को बताएँ",
    noticeSent: "तुम्हारा संदेश तुम्हारे माता-पिता को भेज दिया गया है।",
    noticeTryLater: "तुम थोड़ी देर बाद फिर से कोशिश कर सकते हो।",
    noticeDismiss: "बंद करें",
  },
  ja: {
    legalNote: "ペアリングには、保護者がアカウント作成時に同意した利用規約が適用されます。",
    linkPrivacy: "プライバシー",
    linkTerms: "利用規約",
    appTitle: "キッズモード",
    initializing: "初期化中…",
    registering: "デバイスを登録しています…",
    waitingForPairing: "ペアリングを待っています…",
    connectedAndMonitoring: "接続済み・見守り中",
    monitoringPaused: "見守りを一時停止中",
    registrationFailed: "登録に失敗: ",
    failedToInitialize: "初期化に失敗しました",
    waitingForApproval: "保護者の承認を待っています…",
    pairingCode: "ペアリングコード",
    pairingSubtitle: "このデバイスをペアリングするには、Kestrimondアプリでこのコードを入力してください",
    pairingHint: "保護者がコードを入力するのを待っています…",
    parentHelpTitle: "保護者の方ですか？",
    parentHelpText: "このアプリはお子さまのパソコンにインストールします。保護者の方はスマートフォンでKestrimondを使います。",
    parentHelpQr: "スマートフォンでスキャンしてKestrimondアプリを入手",
    createAccount: "アカウントを作成",
    howItWorks: "使い方",
    connectedTo: "接続先",
    deviceId: "デバイスID",
    monitoring: "見守り",
    lastReport: "最終レポート",
    active: "有効",
    paused: "一時停止中",
    pauseMonitoring: "見守りを一時停止",
    resumeMonitoring: "見守りを再開",
    unpairDevice: "ペアリングを解除",
    pendingTitle: "保護者の承認待ち",
    pendingMessage: "{action}のリクエストが保護者に送信されました。",
    pendingHint: "保護者に、このリクエストを承認または拒否するための通知が届きます。",
    pendingParentLabel: "承認の依頼先",
    actionPause: "見守りの一時停止",
    actionUnpair: "このデバイスのペアリング解除",
    actionQuit: "エージェントの終了",
    shuttingDown: "終了しています…",
    resetting: "リセットしています…",
    resetFailed: "リセットに失敗: ",
    confirmUnpair: "このデバイスのペアリングを解除しますか？",
    confirmUnpairMessage: "デバイスと保護者のアカウントの接続が解除されます。もう一度ペアリングが必要になります。",
    cancelRequest: "キャンセル",
    confirmAction: "確定",
    noticeWhy: "理由",
    noticeTodo: "できること",
    noticeMessageParent: "保護者に知らせる",
    noticeSent: "メッセージを保護者に送りました。",
    noticeTryLater: "少し時間をおいて、もう一度ためしてください。",
    noticeDismiss: "閉じる",
  },
  ko: {
    legalNote: "페어링에는 부모가 계정을 만들 때 동의한 이용약관이 적용됩니다.",
    linkPrivacy: "개인정보",
    linkTerms: "약관",
    appTitle: "어린이 모드",
    initializing: "초기화 중…",
    registering: "기기 등록 중…",
    waitingForPairing: "페어링 대기 중…",
    connectedAndMonitoring: "연결됨, 모니터링 중",
    monitoringPaused: "모니터링 일시 중지됨",
    registrationFailed: "등록 실패: ",
    failedToInitialize: "초기화하지 못했습니다",
    waitingForApproval: "부모 승인 대기 중…",
    pairingCode: "페어링 코드",
    pairingSubtitle: "이 기기를 페어링하려면 Kestrimond 앱에 이 코드를 입력하세요",
    pairingHint: "부모가 코드를 입력하기를 기다리는 중…",
    parentHelpTitle: "부모님이신가요?",
    parentHelpText: "이 앱은 자녀의 컴퓨터에 설치하세요. 부모님은 휴대폰에서 Kestrimond를 사용합니다.",
    parentHelpQr: "휴대폰으로 스캔하여 Kestrimond 앱 받기",
    createAccount: "계정 만들기",
    howItWorks: "이용 방법",
    connectedTo: "연결 대상",
    deviceId: "기기 ID",
    monitoring: "모니터링",
    lastReport: "마지막 보고",
    active: "활성",
    paused: "일시 중지됨",
    pauseMonitoring: "모니터링 일시 중지",
    resumeMonitoring: "모니터링 재개",
    unpairDevice: "기기 페어링 해제",
    pendingTitle: "부모 승인 대기 중",
    pendingMessage: "{action} 요청이 부모에게 전송되었습니다.",
    pendingHint: "부모에게 이 요청을 승인하거나 거절할 수 있는 알림이 전송됩니다.",
    pendingParentLabel: "승인 요청 대상",
    actionPause: "모니터링 일시 중지",
    actionUnpair: "이 기기 페어링 해제",
    actionQuit: "에이전트 종료",
    shuttingDown: "종료하는 중…",
    resetting: "재설정 중…",
    resetFailed: "재설정 실패: ",
    confirmUnpair: "이 기기의 페어링을 해제할까요?",
    confirmUnpairMessage: "기기와 부모 계정의 연결이 끊어집니다. 다시 페어링해야 합니다.",
    cancelRequest: "취소",
    confirmAction: "확인",
    noticeWhy: "이유",
    noticeTodo: "할 수 있는 일",
    noticeMessageParent: "부모님께 알리기",
    noticeSent: "메시지를 부모님께 보냈어요.",
    noticeTryLater: "잠시 후에 다시 시도할 수 있어요.",
    noticeDismiss: "닫기",
  },
  nl: {
    legalNote: "Voor het koppelen gelden de gebruiksvoorwaarden die de ouder bij het aanmaken van het account heeft geaccepteerd.",
    linkPrivacy: "Privacy",
    linkTerms: "Voorwaarden",
    appTitle: "Kindmodus",
    initializing: "Bezig met starten…",
    registering: "Apparaat wordt geregistreerd…",
    waitingForPairing: "Wachten op koppeling…",
    connectedAndMonitoring: "Verbonden, monitoring actief",
    monitoringPaused: "Monitoring gepauzeerd",
    registrationFailed: "Registratie mislukt: ",
    failedToInitialize: "Starten mislukt",
    waitingForApproval: "Wachten op goedkeuring van de ouder…",
    pairingCode: "Koppelcode",
    pairingSubtitle: "Voer deze code in de Kestrimond-app in om dit apparaat te koppelen",
    pairingHint: "Wachten tot de ouder de code invoert…",
    parentHelpTitle: "Bent u een ouder?",
    parentHelpText: "Installeer deze app op de computer van uw kind. Zelf gebruikt u Kestrimond op uw telefoon.",
    parentHelpQr: "Scan met uw telefoon om de Kestrimond-app te downloaden",
    createAccount: "Account aanmaken",
    howItWorks: "Zo werkt het",
    connectedTo: "Verbonden met",
    deviceId: "Apparaat-ID",
    monitoring: "Monitoring",
    lastReport: "Laatste rapport",
    active: "Actief",
    paused: "Gepauzeerd",
    pauseMonitoring: "Monitoring pauzeren",
    resumeMonitoring: "Monitoring hervatten",
    unpairDevice: "Apparaat ontkoppelen",
    pendingTitle: "Wachten op goedkeuring van de ouder",
    pendingMessage: "Verzoek om {action} is naar de ouder verzonden.",
    pendingHint: "De ouder krijgt een melding om dit verzoek goed te keuren of af te wijzen.",
    pendingParentLabel: "Goedkeuring gevraagd aan",
    actionPause: "de monitoring te pauzeren",
    actionUnpair: "dit apparaat te ontkoppelen",
    actionQuit: "de agent af te sluiten",
    shuttingDown: "Bezig met afsluiten…",
    resetting: "Bezig met resetten…",
    resetFailed: "Resetten mislukt: ",
    confirmUnpair: "Dit apparaat ontkoppelen?",
    confirmUnpairMessage: "Het apparaat wordt losgekoppeld van het ouderaccount. Daarna moet je het opnieuw koppelen.",
    cancelRequest: "Annuleren",
    confirmAction: "Bevestigen",
    noticeWhy: "Waarom",
    noticeTodo: "Wat je kunt doen",
    noticeMessageParent: "Laat het mijn ouder weten",
    noticeSent: "Je bericht is naar je ouder gestuurd.",
    noticeTryLater: "Je kunt het over een tijdje opnieuw proberen.",
    noticeDismiss: "Sluiten",
  },
  no: {
    legalNote: "Sammenkoblingen er underlagt bruksvilkårene som forelderen godtok da kontoen ble opprettet.",
    linkPrivacy: "Personvern",
    linkTerms: "Vilkår",
    appTitle: "Barnemodus",
    initializing: "Starter…",
    registering: "Registrerer enheten…",
    waitingForPairing: "Venter på sammenkobling…",
    connectedAndMonitoring: "Tilkoblet og overvåker",
    monitoringPaused: "Overvåkingen er satt på pause",
    registrationFailed: "Registrering mislyktes: ",
    failedToInitialize: "Kunne ikke starte",
    waitingForApproval: "Venter på godkjenning fra forelder…",
    pairingCode: "Sammenkoblingskode",
    pairingSubtitle: "Skriv inn denne koden i Kestrimond-appen for å koble sammen denne enheten",
    pairingHint: "Venter på at forelderen skriver inn koden…",
    parentHelpTitle: "Er du forelder?",
    parentHelpText: "Installer denne appen på barnets datamaskin. Selv bruker du Kestrimond på telefonen.",
    parentHelpQr: "Skann med telefonen for å få Kestrimond-appen",
    createAccount: "Opprett konto",
    howItWorks: "Slik fungerer det",
    connectedTo: "Koblet til",
    deviceId: "Enhets-ID",
    monitoring: "Overvåking",
    lastReport: "Siste rapport",
    active: "Aktiv",
    paused: "På pause",
    pauseMonitoring: "Sett overvåkingen på pause",
    resumeMonitoring: "Gjenoppta overvåkingen",
    unpairDevice: "Koble fra enheten",
    pendingTitle: "Venter på godkjenning fra forelder",
    pendingMessage: "Forespørsel om {action} er sendt til forelder.",
    pendingHint: "Forelderen får et varsel for å godkjenne eller avslå denne forespørselen.",
    pendingParentLabel: "Godkjenning forespurt fra",
    actionPause: "å sette overvåkingen på pause",
    actionUnpair: "å koble fra denne enheten",
    actionQuit: "å lukke agenten",
    shuttingDown: "Avslutter…",
    resetting: "Tilbakestiller…",
    resetFailed: "Tilbakestilling mislyktes: ",
    confirmUnpair: "Koble fra denne enheten?",
    confirmUnpairMessage: "Dette kobler enheten fra foreldrekontoen. Du må koble den sammen på nytt.",
    cancelRequest: "Avbryt",
    confirmAction: "Bekreft",
    noticeWhy: "Hvorfor",
    noticeTodo: "Dette kan du gjøre",
    noticeMessageParent: "Si fra til forelderen min",
    noticeSent: "Meldingen din ble sendt til forelderen din.",
    noticeTryLater: "Du kan prøve igjen om en liten stund.",
    noticeDismiss: "Lukk",
  },
  pt: {
    legalNote: "O pareamento está sujeito aos Termos de Uso que o pai ou a mãe aceitou ao criar a conta.",
    linkPrivacy: "Privacidade",
    linkTerms: "Termos",
    appTitle: "Modo Infantil",
    initializing: "Inicializando…",
    registering: "Registrando o dispositivo…",
    waitingForPairing: "Aguardando o pareamento…",
    connectedAndMonitoring: "Conectado e monitorando",
    monitoringPaused: "Monitoramento pausado",
    registrationFailed: "Falha no registro: ",
    failedToInitialize: "Falha ao inicializar",
    waitingForApproval: "Aguardando a aprovação do pai…",
    pairingCode: "Código de pareamento",
    pairingSubtitle: "Digite este código no app Kestrimond para parear este dispositivo",
    pairingHint: "Aguardando o pai digitar o código…",
    parentHelpTitle: "Você é pai ou mãe?",
    parentHelpText: "Instale este app no computador do seu filho. Você usa o Kestrimond no seu celular.",
    parentHelpQr: "Escaneie com o celular para baixar o app Kestrimond",
    createAccount: "Criar conta",
    howItWorks: "Como funciona",
    connectedTo: "Conectado a",
    deviceId: "ID do dispositivo",
    monitoring: "Monitoramento",
    lastReport: "Último relatório",
    active: "Ativo",
    paused: "Pausado",
    pauseMonitoring: "Pausar monitoramento",
    resumeMonitoring: "Retomar monitoramento",
    unpairDevice: "Desparear dispositivo",
    pendingTitle: "Aguardando a aprovação do pai",
    pendingMessage: "Solicitação de {action} foi enviada ao pai.",
    pendingHint: "O pai receberá uma notificação para aprovar ou recusar esta solicitação.",
    pendingParentLabel: "Aprovação solicitada a",
    actionPause: "pausar o monitoramento",
    actionUnpair: "desparear este dispositivo",
    actionQuit: "fechar o agente",
    shuttingDown: "Encerrando…",
    resetting: "Redefinindo…",
    resetFailed: "Falha ao redefinir: ",
    confirmUnpair: "Desparear este dispositivo?",
    confirmUnpairMessage: "Isso vai desconectar o dispositivo da conta do pai. Será preciso parear novamente.",
    cancelRequest: "Cancelar",
    confirmAction: "Confirmar",
    noticeWhy: "Por quê",
    noticeTodo: "O que você pode fazer",
    noticeMessageParent: "Avisar meus pais",
    noticeSent: "Sua mensagem foi enviada para seus pais.",
    noticeTryLater: "Você pode tentar de novo daqui a pouco.",
    noticeDismiss: "Fechar",
  },
  ru: {
    legalNote: "На сопряжение распространяются Условия использования, которые родитель принял при создании аккаунта.",
    linkPrivacy: "Конфиденциальность",
    linkTerms: "Условия",
    appTitle: "Детский режим",
    initializing: "Запуск…",
    registering: "Регистрация устройства…",
    waitingForPairing: "Ожидание сопряжения…",
    connectedAndMonitoring: "Подключено, мониторинг включён",
    monitoringPaused: "Мониторинг приостановлен",
    registrationFailed: "Ошибка регистрации: ",
    failedToInitialize: "Не удалось запустить",
    waitingForApproval: "Ожидание одобрения родителя…",
    pairingCode: "Код сопряжения",
    pairingSubtitle: "Введите этот код в приложении Kestrimond, чтобы подключить это устройство",
    pairingHint: "Ожидание, пока родитель введёт код…",
    parentHelpTitle: "Вы родитель?",
    parentHelpText: "Установите это приложение на компьютер ребёнка. Сами вы пользуетесь Kestrimond на телефоне.",
    parentHelpQr: "Отсканируйте телефоном, чтобы скачать приложение Kestrimond",
    createAccount: "Создать аккаунт",
    howItWorks: "Как это работает",
    connectedTo: "Подключено к",
    deviceId: "ID устройства",
    monitoring: "Мониторинг",
    lastReport: "Последний отчёт",
    active: "Включён",
    paused: "Приостановлен",
    pauseMonitoring: "Приостановить мониторинг",
    resumeMonitoring: "Возобновить мониторинг",
    unpairDevice: "Отвязать устройство",
    pendingTitle: "Ожидание одобрения родителя",
    pendingMessage: "Запрос на {action} отправлен родителю.",
    pendingHint: "Родитель получит уведомление и сможет одобрить или отклонить этот запрос.",
    pendingParentLabel: "Одобрение запрошено у",
    actionPause: "приостановку мониторинга",
    actionUnpair: "отвязку этого устройства",
    actionQuit: "закрытие агента",
    shuttingDown: "Завершение работы…",
    resetting: "Сброс…",
    resetFailed: "Ошибка сброса: ",
    confirmUnpair: "Отвязать это устройство?",
    confirmUnpairMessage: "Устройство будет отключено от аккаунта родителя. Потребуется снова выполнить сопряжение.",
    cancelRequest: "Отмена",
    confirmAction: "Подтвердить",
    noticeWhy: "Почему",
    noticeTodo: "Что можно сделать",
    noticeMessageParent: "Сообщить родителю",
    noticeSent: "Твоё сообщение отправлено родителю.",
    noticeTryLater: "Можно попробовать ещё раз чуть позже.",
    noticeDismiss: "Закрыть",
  },
  sv: {
    legalNote: "Parkopplingen omfattas av de användarvillkor som föräldern godkände när kontot skapades.",
    linkPrivacy: "Integritet",
    linkTerms: "Villkor",
    appTitle: "Barnläge",
    initializing: "Startar…",
    registering: "Registrerar enheten…",
    waitingForPairing: "Väntar på parkoppling…",
    connectedAndMonitoring: "Ansluten och övervakar",
    monitoringPaused: "Övervakningen är pausad",
    registrationFailed: "Registrering misslyckades: ",
    failedToInitialize: "Det gick inte att starta",
    waitingForApproval: "Väntar på förälderns godkännande…",
    pairingCode: "Parkopplingskod",
    pairingSubtitle: "Ange den här koden i Kestrimond-appen för att parkoppla den här enheten",
    pairingHint: "Väntar på att föräldern anger koden…",
    parentHelpTitle: "Är du förälder?",
    parentHelpText: "Installera den här appen på ditt barns dator. Själv använder du Kestrimond i mobilen.",
    parentHelpQr: "Skanna med mobilen för att hämta Kestrimond-appen",
    createAccount: "Skapa konto",
    howItWorks: "Så fungerar det",
    connectedTo: "Ansluten till",
    deviceId: "Enhets-ID",
    monitoring: "Övervakning",
    lastReport: "Senaste rapport",
    active: "Aktiv",
    paused: "Pausad",
    pauseMonitoring: "Pausa övervakningen",
    resumeMonitoring: "Återuppta övervakningen",
    unpairDevice: "Koppla från enheten",
    pendingTitle: "Väntar på förälderns godkännande",
    pendingMessage: "Begäran om {action} har skickats till föräldern.",
    pendingHint: "Föräldern får en avisering för att godkänna eller neka den här begäran.",
    pendingParentLabel: "Godkännande begärt från",
    actionPause: "att pausa övervakningen",
    actionUnpair: "att koppla från den här enheten",
    actionQuit: "att stänga agenten",
    shuttingDown: "Avslutar…",
    resetting: "Återställer…",
    resetFailed: "Återställning misslyckades: ",
    confirmUnpair: "Koppla från den här enheten?",
    confirmUnpairMessage: "Enheten kopplas bort från förälderns konto. Du behöver parkoppla den igen.",
    cancelRequest: "Avbryt",
    confirmAction: "Bekräfta",
    noticeWhy: "Varför",
    noticeTodo: "Det här kan du göra",
    noticeMessageParent: "Säg till min förälder",
    noticeSent: "Ditt meddelande har skickats till din förälder.",
    noticeTryLater: "Du kan försöka igen om en liten stund.",
    noticeDismiss: "Stäng",
  },
  zh: {
    legalNote: "配对须遵守家长在创建账户时接受的使用条款。",
    linkPrivacy: "隐私",
    linkTerms: "条款",
    appTitle: "儿童模式",
    initializing: "正在初始化…",
    registering: "正在注册设备…",
    waitingForPairing: "正在等待配对…",
    connectedAndMonitoring: "已连接，正在监控",
    monitoringPaused: "监控已暂停",
    registrationFailed: "注册失败：",
    failedToInitialize: "初始化失败",
    waitingForApproval: "正在等待家长批准…",
    pairingCode: "配对码",
    pairingSubtitle: "在 Kestrimond 应用中输入此配对码，即可配对此设备",
    pairingHint: "正在等待家长输入配对码…",
    parentHelpTitle: "您是家长吗？",
    parentHelpText: "请将此应用安装在孩子的电脑上。您在手机上使用 Kestrimond。",
    parentHelpQr: "用手机扫码获取 Kestrimond 应用",
    createAccount: "创建账户",
    howItWorks: "使用说明",
    connectedTo: "已连接到",
    deviceId: "设备 ID",
    monitoring: "监控",
    lastReport: "上次报告",
    active: "已启用",
    paused: "已暂停",
    pauseMonitoring: "暂停监控",
    resumeMonitoring: "恢复监控",
    unpairDevice: "解除设备配对",
    pendingTitle: "正在等待家长批准",
    pendingMessage: "{action}的请求已发送给家长。",
    pendingHint: "家长将收到通知，可批准或拒绝此请求。",
    pendingParentLabel: "已向以下家长请求批准",
    actionPause: "暂停监控",
    actionUnpair: "解除此设备配对",
    actionQuit: "关闭应用",
    shuttingDown: "正在关闭…",
    resetting: "正在重置…",
    resetFailed: "重置失败：",
    confirmUnpair: "要解除此设备的配对吗？",
    confirmUnpairMessage: "这会断开此设备与家长账户的连接，之后需要重新配对。",
    cancelRequest: "取消",
    confirmAction: "确认",
    noticeWhy: "原因",
    noticeTodo: "你可以这样做",
    noticeMessageParent: "告诉我的家长",
    noticeSent: "你的消息已发送给家长。",
    noticeTryLater: "请稍后再试。",
    noticeDismiss: "关闭",
  },
};

// Page state: plain values that live as long as the page.
let currentLang = "en";
let currentStatus = null;
let notices = [];
const noticeResults = new Map(); // notice id -> "busy" | "sent" | "later"

const STATUS_POLL_MS = 3000;

// The class that each status-line kind puts on the tile; the kinds without one show the turning ring.
const STATUS_DOT_CLASS = {
  connected: "connected",
  paused: "paused",
  error: "disconnected",
  disconnected: "disconnected",
  waiting: "",
  registering: "",
};

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

// The text of `key` in the current language, else in English, else the key itself.
function t(key) {
  const table = hasOwn(i18n, currentLang) ? i18n[currentLang] : null;
  if (table && hasOwn(table, key) && typeof table[key] === "string" && table[key] !== "") {
    return table[key];
  }
  if (hasOwn(i18n.en, key) && i18n.en[key] !== "") {
    return i18n.en[key];
  }
  return String(key);
}

// A status field counts as set when it holds a non-empty text or true.
function isSet(value) {
  return typeof value === "string" ? value.length > 0 : value === true;
}

function byId(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  byId(id).textContent = text;
}

function setDisplay(id, display) {
  byId(id).style.display = display;
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

function bridge() {
  return window.__KESTRIMOND__;
}

// Calls a backend command; every command takes one argument object.
function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

// The web-font style sheet is requested for print only, so that a font host that does not answer never
// holds back the page; once it has arrived it is applied to the screen.
function enableFontStylesheet() {
  const link = byId("fontStylesheet");
  if (!link) return;
  const apply = () => {
    link.media = "all";
  };
  if (link.sheet) apply();
  else link.addEventListener("load", apply, { once: true });
}

// ---- Start ----

async function start() {
  bindWindowButtons();
  bindActionButtons();
  bindLinkButtons();
  tieParentHelpToPairing();
  try {
    await setupListeners();
  } catch (error) {
    console.error("Event subscription failed:", error);
  }
  tellWindowWhenDrawn();
  await init();
}

function bindWindowButtons() {
  byId("btnMinimize").addEventListener("click", () => callWindow("minimize"));
  byId("btnClose").addEventListener("click", () => callWindow("hide"));

  // The engine keeps the hover look of the button under the pointer when the window is hidden or minimised,
  // so the window would come back with a red close button. Its buttons rest from the moment the page is
  // visible again until the pointer moves over it.
  const controls = document.querySelector(".window-controls");
  const rest = () => {
    controls.classList.add("at-rest");
    if (controls.contains(document.activeElement)) document.activeElement.blur();
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") rest();
  });
  document.addEventListener("pointermove", () => controls.classList.remove("at-rest"));
}

function callWindow(operation) {
  Promise.resolve()
    .then(() => bridge().window[operation]())
    .catch((error) => console.error(error));
}

function bindActionButtons() {
  byId("btnTogglePause").addEventListener("click", togglePause);
  byId("btnReset").addEventListener("click", resetPairing);
  byId("btnCancelAction").addEventListener("click", cancelPendingAction);
  byId("btnNoticeMessage").addEventListener("click", messageParent);
  byId("btnNoticeDismiss").addEventListener("click", dismissNotice);
}

function bindLinkButtons() {
  const links = [
    [byId("btnRegister"), "register"],
    [byId("btnHowto"), "howto"],
    [document.querySelector(".qr-row"), "download"],
    [byId("linkPrivacy"), "privacy"],
    [byId("linkTerms"), "terms"],
  ];
  for (const [element, which] of links) {
    element.addEventListener("click", () => {
      invoke("open_link", { which, lang: currentLang }).catch((error) => console.error(error));
    });
  }
}

// The parent help belongs to the pairing view: it is shown exactly while the pairing view is.
function tieParentHelpToPairing() {
  const pairing = byId("pairingSection");
  const follow = () => {
    setDisplay("parentHelp", pairing.style.display === "block" ? "block" : "none");
  };
  follow();
  new MutationObserver(follow).observe(pairing, { attributes: true, attributeFilter: ["style"] });
}

async function setupListeners() {
  const b = bridge();
  await b.listen("pairing-code", (code) => {
    showPairingCode(code);
  });
  await b.listen("status-update", () => {
    refreshStatus();
  });
  await b.listen("child-notice", () => {
    loadNotices();
  });
  await b.listen("action-pending", (payload) => {
    showPendingApproval(payload ? payload.actionType : undefined);
  });
}

// Resolved once the first status is drawn (successful or not), with the version and the notices: the
// window keeps a new page covered by its ground colour until then, so the markup's placeholders are never
// on the screen.
let firstStatusDrawn = null;
const firstDraw = new Promise((resolve) => {
  firstStatusDrawn = resolve;
});

// Tells the window once the first status is on the screen: the first animation frame after the drawing
// paints it, the second comes when that frame is done.
function tellWindowWhenDrawn() {
  firstDraw
    .then(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))
    .then(() => bridge().window.drawn())
    .catch((error) => console.error("Could not tell the window that the page is drawn:", error));
}

async function init() {
  let version = null;
  try {
    const status = await invoke("get_status");
    currentStatus = status;
    if (isSet(status.language)) currentLang = status.language;

    updateStaticLabels();
    updateUI(status);
    version = renderFooterVersion();

    if (!isSet(status.isPaired)) {
      // The backend answers the code of this run (registering once per start, or waiting for the start's
      // registration under way), so a stored code of an earlier run is never shown once a new one exists.
      setStatus("registering", t("registering"));
      try {
        showPairingCode(await invoke("register_agent"));
      } catch (error) {
        if (isSet(status.pairingCode)) showPairingCode(status.pairingCode);
        else setStatus("error", t("registrationFailed") + errorText(error));
      }
    } else {
      showConnectedUI(status);
      if (isSet(status.isPaused)) setStatus("paused", t("monitoringPaused"));
      else setStatus("connected", t("connectedAndMonitoring"));
    }

    if (isSet(status.pendingActionId)) {
      showPendingApproval(isSet(status.pendingActionType) ? status.pendingActionType : "action");
    }

    await loadNotices();
    await version;
    firstStatusDrawn();
    startStatusPolling();
  } catch (error) {
    console.error("Init failed:", error);
    setStatus("error", t("failedToInitialize"));
    await (version || renderFooterVersion());
    firstStatusDrawn();
  }
}

// ---- Status ----

function startStatusPolling() {
  setInterval(refreshStatus, STATUS_POLL_MS);
}

async function refreshStatus() {
  try {
    const status = await invoke("get_status");
    currentStatus = status;
    updateUI(status);
  } catch (error) {
    console.error("Status refresh failed:", error);
  }
}

function updateUI(status) {
  if (isSet(status.language) && status.language !== currentLang) {
    currentLang = status.language;
    updateStaticLabels();
  }

  if (isSet(status.isPaired)) {
    const pending = isSet(status.pendingActionId);
    if (!pending) {
      hidePendingUI();
      showConnectedUI(status);
    } else {
      // The parent's name and e-mail may arrive after the waiting card was opened.
      renderPendingParent();
    }
    if (isSet(status.isPaused)) setStatus("paused", t("monitoringPaused"));
    else if (!pending) setStatus("connected", t("connectedAndMonitoring"));
  } else if (isSet(status.pairingCode)) {
    hidePendingUI();
    showPairingCode(status.pairingCode);
  } else if (!isSet(status.pendingActionId) && byId("pendingSection").style.display === "block") {
    // An unpair was approved but no new code could be obtained: the empty code box, waiting for a code.
    showPairingCode(null);
  }

  renderNotice();
}

function updateStaticLabels() {
  // The layout stays left to right in every language; each text element takes its direction from its own
  // text (dir="auto" in the markup). The language attribute names the language the texts are shown in.
  document.documentElement.lang = hasOwn(i18n, currentLang) ? currentLang : "en";
  setText("appTitle", t("appTitle"));
  document.title = t("appTitle") + " - Kestrimond";

  const pairing = byId("pairingSection");
  pairing.querySelector("h2").textContent = t("pairingCode");
  pairing.querySelector(".subtitle").textContent = t("pairingSubtitle");
  pairing.querySelector(".pairing-hint-text").textContent = t("pairingHint");

  for (const key of ["parentHelpTitle", "parentHelpText", "parentHelpQr", "legalNote", "linkPrivacy", "linkTerms"]) {
    setText(key, t(key));
  }
  setText("btnRegister", t("createAccount"));
  setText("btnHowto", t("howItWorks"));

  const labels = document.querySelectorAll(".label");
  ["connectedTo", "deviceId", "monitoring", "lastReport"].forEach((key, index) => {
    if (labels[index]) labels[index].textContent = t(key);
  });

  const paused = currentStatus !== null && isSet(currentStatus.isPaused);
  setText("btnTogglePause", paused ? t("resumeMonitoring") : t("pauseMonitoring"));
  setText("btnReset", t("unpairDevice"));
  setText("btnCancelAction", t("cancelRequest"));
}

function setStatus(kind, text) {
  setText("statusText", text);
  const dotClass = hasOwn(STATUS_DOT_CLASS, kind) ? STATUS_DOT_CLASS[kind] : "";
  byId("statusDot").className = dotClass ? "status-dot " + dotClass : "status-dot";
}

async function renderFooterVersion() {
  try {
    const version = await bridge().app.getVersion();
    setText("footerVersion", "Kestrimond Agent v" + version);
  } catch (error) {
    console.warn("Could not read app version:", error);
  }
}

// ---- Views ----

function showPairingUI() {
  setDisplay("pairingSection", "block");
  setDisplay("connectedSection", "none");
  setDisplay("pendingSection", "none");
}

// Puts the code into the code box and shows the pairing view, waiting for the parent.
function showPairingCode(code) {
  setText("pairingCode", isSet(code) ? code : "------");
  showPairingUI();
  setStatus("waiting", t("waitingForPairing"));
}

function showConnectedUI(status) {
  setDisplay("pairingSection", "none");
  setDisplay("pendingSection", "none");
  setDisplay("connectedSection", "block");

  setText("childName", isSet(status.childName) ? status.childName : "Unknown");
  setText("deviceId", isSet(status.deviceId) ? Array.from(status.deviceId).slice(0, 20).join("") + "…" : "-");

  const monitoring = byId("monitoringStatus");
  if (isSet(status.isPaused)) {
    monitoring.textContent = t("paused");
    monitoring.style.color = "#ff9800";
    setText("btnTogglePause", t("resumeMonitoring"));
  } else {
    monitoring.textContent = t("active");
    monitoring.style.color = "#4caf50";
    setText("btnTogglePause", t("pauseMonitoring"));
  }

  setText("lastReport", formatReportTime(status.lastReportAt));
}

// The time of day of the last report in the page's locale, or "-".
function formatReportTime(value) {
  if (!isSet(value)) return "-";
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? "-" : date.toLocaleTimeString();
}

function showPendingApproval(actionType) {
  const type = typeof actionType === "string" ? actionType : "action";
  let label;
  if (type === "pause") label = t("actionPause");
  else if (type === "unpair") label = t("actionUnpair");
  else if (type === "quit") label = t("actionQuit");
  else label = t(type);

  // A replacement function keeps "$" sequences in the label from being read as patterns.
  setText("pendingMessage", t("pendingMessage").replace("{action}", () => label));
  setText("pendingTitle", t("pendingTitle"));
  setText("pendingHint", t("pendingHint"));
  renderPendingParent();

  setDisplay("pendingSection", "block");
  setDisplay("connectedSection", "none");
  setDisplay("pairingSection", "none");
  setStatus("paused", t("waitingForApproval"));
}

function renderPendingParent() {
  const status = currentStatus || {};
  const name = isSet(status.parentName) ? status.parentName : "";
  const email = isSet(status.parentEmail) ? status.parentEmail : "";
  if (!name && !email) {
    setDisplay("pendingParent", "none");
    return;
  }
  setText("pendingParentLabel", t("pendingParentLabel"));
  setText("pendingParentName", name);
  setText("pendingParentEmail", email);
  setDisplay("pendingParent", "flex");
}

function hidePendingUI() {
  setDisplay("pendingSection", "none");
}

// ---- Approval ----

// The backend asks the cloud for the parent's decision while a request is pending, shown or not, and tells
// the page through "status-update" and "pairing-code"; the status poll closes the waiting card once the
// request is gone.

async function togglePause() {
  try {
    const answer = await invoke("toggle_pause");
    if (answer && answer.status === "pending_approval") {
      showPendingApproval("pause");
    } else {
      refreshStatus();
    }
  } catch (error) {
    console.error("Toggle pause failed:", error);
  }
}

async function resetPairing() {
  const confirmed = await showConfirmModal(t("confirmUnpair"), t("confirmUnpairMessage"), t("confirmAction"));
  if (!confirmed) return;
  try {
    const answer = await invoke("reset_pairing");
    if (answer && answer.status === "pending_approval") {
      showPendingApproval("unpair");
    } else if (answer && answer.status === "reset") {
      showPairingCode(answer.pairingCode);
    }
  } catch (error) {
    console.error("Reset failed:", error);
    setStatus("error", t("resetFailed") + errorText(error));
  }
}

async function cancelPendingAction() {
  try {
    await invoke("cancel_pending_action");
    hidePendingUI();
    await refreshStatus();
  } catch (error) {
    console.error("Cancel action failed:", error);
  }
}

// The page's own confirmation: a sheet over a dimmed overlay. Resolves true for the confirm button,
// false for Cancel or a click on the overlay outside the sheet.
function showConfirmModal(title, message, confirmLabel) {
  return new Promise((resolve) => {
    const overlay = byId("confirmOverlay");
    const ok = byId("btnConfirmOk");
    const cancel = byId("btnConfirmCancel");

    setText("confirmTitle", title);
    setText("confirmMessage", message);
    ok.textContent = confirmLabel || t("unpairDevice");
    cancel.textContent = t("cancelRequest");

    const answer = (value) => {
      overlay.style.display = "none";
      ok.removeEventListener("click", onOk);
      cancel.removeEventListener("click", onCancel);
      overlay.removeEventListener("click", onOverlay);
      resolve(value);
    };
    const onOk = () => answer(true);
    const onCancel = () => answer(false);
    const onOverlay = (event) => {
      if (event.target === overlay) answer(false);
    };

    ok.addEventListener("click", onOk);
    cancel.addEventListener("click", onCancel);
    overlay.addEventListener("click", onOverlay);
    overlay.style.display = "flex";
    cancel.focus({ preventScroll: true });
  });
}

// ---- Notices ----

async function loadNotices() {
  try {
    const list = await invoke("get_notices");
    notices = Array.isArray(list) ? list.slice() : [];
  } catch (error) {
    console.error("Notices load failed:", error);
    notices = [];
  }
  renderNotice();
}

function renderNotice() {
  const notice = notices[0];
  if (!notice || currentStatus === null || !isSet(currentStatus.isPaired)) {
    setDisplay("noticeSection", "none");
    return;
  }

  const text = (value) => (typeof value === "string" ? value : "");
  const body = text(notice.body);
  const why = text(notice.why);

  setText("noticeTitle", text(notice.title));
  setText("noticeBody", body);
  setDisplay("noticeBody", body !== "" ? "block" : "none");

  setText("noticeWhyLabel", t("noticeWhy"));
  setText("noticeWhy", why);
  setDisplay("noticeWhyBlock", why !== "" ? "block" : "none");

  setText("noticeTodoLabel", t("noticeTodo"));
  const list = byId("noticeTodo");
  list.replaceChildren();
  const steps = text(notice.todo)
    .split("\n")
    .map((step) => step.trim())
    .filter((step) => step !== "");
  for (const step of steps) {
    const item = document.createElement("li");
    item.dir = "auto";
    item.textContent = step;
    list.appendChild(item);
  }
  setDisplay("noticeTodoBlock", steps.length > 0 ? "block" : "none");

  byId("btnNoticeDismiss").setAttribute("aria-label", t("noticeDismiss"));
  const button = byId("btnNoticeMessage");
  button.textContent = t("noticeMessageParent");

  const result = notice.sent === true ? "sent" : noticeResults.get(notice.id);
  button.disabled = result === "sent" || result === "busy";
  showNoticeResult(result);
  setDisplay("noticeSection", "block");
}

function showNoticeResult(result) {
  const line = byId("noticeResult");
  if (result === "sent") {
    line.textContent = t("noticeSent");
    line.className = "notice-result ok";
    line.style.display = "block";
  } else if (result === "later") {
    line.textContent = t("noticeTryLater");
    line.className = "notice-result";
    line.style.display = "block";
  } else {
    line.style.display = "none";
  }
}

async function messageParent() {
  const notice = notices[0];
  if (!notice) return;
  byId("btnNoticeMessage").disabled = true;
  noticeResults.set(notice.id, "busy");
  try {
    const answer = await invoke("send_child_message", { noticeId: notice.id });
    if (answer && answer.status === "sent") {
      noticeResults.set(notice.id, "sent");
      notice.sent = true;
    } else {
      noticeResults.set(notice.id, "later");
    }
  } catch (error) {
    console.error("Child message failed:", error);
    noticeResults.set(notice.id, "later");
  }
  renderNotice();
}

async function dismissNotice() {
  const notice = notices[0];
  if (!notice) return;
  try {
    await invoke("dismiss_notice", { id: notice.id });
  } catch (error) {
    console.error("Dismiss failed:", error);
  }
  notices = notices.filter((other) => other !== notice && other.id !== notice.id);
  renderNotice();
}

enableFontStylesheet();
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start, { once: true });
} else {
  start();
}
