// The page's band records and what the panel and tiles show of them. The population stays the
// authority; these records only mirror what its signals said.

function appendLog(text) {
    logArea.insert(logArea.length, "\n" + text);
    logArea.cursorPosition = logArea.length;
}

function findKeloArrayElement(name) {
    for (var i = keloArray.length - 1; i >= 0; --i) {
        if (keloArray[i].name === name)
            return keloArray[i];
    }
    return null;
}

// Takes the band's own clasp into its record; a change of it is the record's status too
// ("active" clasped, "inactive" unclasped). True when it changed.
function syncClasp(record) {
    var clasped = aMainGui.is_clasped(record.name);
    if (clasped === record.clasped)
        return false;
    record.clasped = clasped;
    setRecordStatus(record, clasped ? "active" : "inactive");
    return true;
}

// What the panel and the tile say of a band: an unclasped band is "inactive", whatever its
// connection's last report.
function shownStatus(record) {
    return record.clasped ? record.status : "inactive";
}

// The 1 s timer, and after every change of a record: clasps changed by the band itself (a
// client's command, a clasp event the band refused).
function checkClasps() {
    for (var i = 0; i < keloArray.length; ++i) {
        if (syncClasp(keloArray[i]))
            refresh(keloArray[i].name);
    }
}

// Ends every change of a record: the panel when it shows that band, then its tile. The band's
// clasp is asked for once the event loop is back: a signal may come while the population is
// locked for the operation that caused it.
function refresh(name) {
    if (name === selectedKeloName)
        updatePanel(name);
    updateTile(name);
    Qt.callLater(checkClasps);
}

// The limit is MainGui's; its refusal is in the log too, but that scrolls away while KEAs work.
function addButtonClicked() {
    var refusal = aMainGui.add_kelo();
    if (refusal !== "") {
        console.log(refusal);
        showProvNote(refusal, false);
    }
}

function addKelo(name) {
    var component = Qt.createComponent("KeloTile.qml");
    if (component.status !== Component.Ready) {
        console.log("KeloTile.qml: " + component.errorString());
        return;
    }
    var tile = component.createObject(keloColumn, {
        "keloName": name, "keloStatus": "activated", "keloStatusLabel": "activated",
        "objectName": "keloTile_" + name, "gate": aMainGui.gate });
    tile.selected.connect(function (n) { userSelect(n); });
    // The band decides: a click turns its clasp around, whatever the tile's label says.
    tile.claspToggled.connect(function (n) {
        aMainGui.toggle_clasp(n);
        var record = findKeloArrayElement(n);
        if (record !== null)
            syncClasp(record);
        refresh(n);
    });
    tile.deleteRequested.connect(function (n) {
        var refusal = aMainGui.remove_kelo(n);
        var record = findKeloArrayElement(n);
        if (refusal !== "" && record !== null)
            record.tile.showNote(refusal);
    });
    // waitSince orders the waits; waitOwed: the band started waiting after the user's last choice
    // of a band and has not been shown since; flash: a buzz or notification not shown yet.
    keloArray.push({ "name": name, "status": "activated", "clasped": true, "pattern": null, "rssi": defaultRSSI,
                     "tile": tile, "waitSince": 0, "waitOwed": false, "flash": null });
    select(name);
}

function removeKelo(name) {
    // An edit of a band that is gone has nothing left to apply to.
    if (nameBand === name)
        nameBand = "";
    if (rssiBand === name)
        rssiBand = "";
    for (var i = keloArray.length - 1; i >= 0; --i) {
        if (keloArray[i].name !== name)
            continue;
        keloArray[i].tile.visible = false;
        keloArray[i].tile.destroy();
        keloArray.splice(i, 1);
        break;
    }
    if (name === selectedKeloName) {
        if (keloArray.length > 0)
            select(keloArray[0].name);
        else
            resetPanel();
    }
    Qt.callLater(decidePanel);
}

function clearKeloList() {
    // Edits of the bands let go of apply to none of the bands that come.
    nameBand = "";
    rssiBand = "";
    for (var i = 0; i < keloArray.length; ++i) {
        keloArray[i].tile.visible = false;
        keloArray[i].tile.destroy();
    }
    keloArray = [];
    resetPanel();
}

function setLeds(pattern, opacity) {
    var items = [led1, led2, led3, led4, led5];
    for (var i = 0; i < 5; ++i)
        items[i].opacity = pattern[i] === 1 ? opacity : 0;
}

// ---- the LEDs ----

// The one place that decides the LEDs: they show what the selected band's record says. Only a
// flash (a KEA's notification) of that band holds them, and gives them back here when it ends.
function showLeds() {
    var record = selectedKeloName === "" ? null : findKeloArrayElement(selectedKeloName);
    var flashing = record !== null && flashBand === record.name;
    if (!flashing)
        stopFlash();
    var status = flashing || record === null ? "" : record.status;
    if (status !== "provisioning")
        provAnimation.stop();
    if (status !== "confirmation_request")
        confirmAnimation.stop();
    if (flashing)
        return;
    if (status === "provisioning" || status === "confirmation_request") {
        var animation = status === "provisioning" ? provAnimation : confirmAnimation;
        if (!animation.running) {
            setLeds([0, 0, 0, 0, 0], 0);
            animation.start();
        }
    } else if (status === "pattern" && record.pattern !== null) {
        setLeds(record.pattern, 0.8);
    } else {
        setLeds([0, 0, 0, 0, 0], 0);
    }
}

function stopFlash() {
    if (flashBand === "")
        return;
    flashBand = "";
    successAnimation.stop();
    failureAnimation.stop();
    if (!buzzAnimation.running)
        shakeWidth = 200;
}

// The picture shows another band: the shaking of the one before stops.
function stopShake() {
    stopFlash();
    buzzAnimation.stop();
    shakeWidth = 200;
}

// A flash ran to its end: the LEDs are the band's again, and the next flash owed may come.
function flashEnded() {
    flashBand = "";
    showLeds();
    Qt.callLater(decidePanel);
}

// ---- selection, jumps and the user's edits ----

// The user is in the middle of an edit of the band shown: its name or RSSI typed, the slider held.
// A field only clicked into, nothing typed, is no edit to hold anything back for.
function editing() {
    return (keloNameField.activeFocus && nameTyped)
            || (rssiField.activeFocus && rssiField.text !== rssiEditStart)
            || rssiSlider.pressed;
}

// Ends the edits in progress, each applied to the band it began on.
function endEdits() {
    keloNameField.focus = false;
    rssiField.focus = false;
    checkRssiChange();
}

// A press anywhere ends the edits it is not in, applied as Enter applies them. What the panel shows
// is decided once the button is released: the click acts on the band the user saw.
function pointerPressed(x, y) {
    pointerHeld = true;
    if (keloNameField.activeFocus && !under(nameRow, x, y))
        keloNameField.focus = false;
    if (rssiField.activeFocus && !under(rssiField, x, y))
        rssiField.focus = false;
    checkRssiChange();
}

function pointerReleased() {
    pointerHeld = false;
    Qt.callLater(decidePanel);
}

function under(item, x, y) {
    return item.visible && item.contains(item.mapFromItem(null, x, y));
}

// Every change of the selected band comes here.
function select(name) {
    if (name !== selectedKeloName) {
        endEdits();
        stopShake();
    }
    updatePanel(name);
    updateTile(name);
    Qt.callLater(checkClasps);
}

// The user's own choice of a band: the panel is theirs at once, and what the window owed them from
// before is dropped (a band that waits stays marked on its tile).
function userSelect(name) {
    for (var i = 0; i < keloArray.length; ++i) {
        keloArray[i].waitOwed = false;
        keloArray[i].flash = null;
    }
    select(name);
    aMainGui.gate.user_picked();
}

// Focus left a field or the slider was let go. Called once the event loop is back, after the edit
// was applied.
function editEnded() {
    if (editing())
        return;
    if (selectedKeloName !== "")
        updatePanel(selectedKeloName);
    decidePanel();
}

// ---- what the panel shows ----

function waits(record) {
    return record.status === "confirmation_request";
}

function flashRunning() {
    return buzzAnimation.running || successAnimation.running || failureAnimation.running;
}

// Owed to the user: the band that waits for them longest (since their last choice of a band), else
// the oldest buzz or notification not shown yet.
function owedBand() {
    var best = null;
    for (var i = 0; i < keloArray.length; ++i) {
        var r = keloArray[i];
        if (r.waitOwed && waits(r) && (best === null || r.waitSince < best.waitSince))
            best = r;
    }
    if (best !== null || flashRunning())
        return best;
    for (var j = 0; j < keloArray.length; ++j) {
        var f = keloArray[j];
        if (f.flash !== null && (best === null || f.flash.order < best.flash.order))
            best = f;
    }
    return best;
}

// The one place that decides which band the panel shows, from the bands' states and the user's
// choice. Nothing moves it while the user edits or clicks, nor until they have left the window alone
// for a while (the gate says when; a dialog open holds them): the band shown is the one they work
// on, and its own flash plays at once. A band shown while it waits for the user holds the panel;
// otherwise it goes to what it owes the user, if anything, and the controls of a panel that jumped
// take no input until the user has seen them. A flash runs to its end before the next one shows.
function decidePanel() {
    if (editing() || pointerHeld)
        return;
    var shown = selectedKeloName === "" ? null : findKeloArrayElement(selectedKeloName);
    var away = aMainGui.gate.user_away();
    var next = shown !== null && (waits(shown) || !away) ? shown : away ? owedBand() : null;
    if (next === null)
        return;
    next.waitOwed = false;
    if (next.name !== selectedKeloName) {
        select(next.name);
        aMainGui.gate.jumped(bandPanel);
    }
    if (next.flash !== null && !flashRunning())
        playFlash(next);
}

// A buzz shakes the band's picture; a notification flashes its LEDs too.
function playFlash(record) {
    var flash = record.flash;
    record.flash = null;
    if (flash.buzz) {
        buzzAnimation.innerLoops = Math.max(1, flash.on);
        buzzAnimation.loops = Math.max(1, flash.repeat);
        buzzAnimation.start();
        return;
    }
    flashBand = record.name;
    showLeds();
    if (flash.success)
        successAnimation.start();
    else
        failureAnimation.start();
}

// What a band asks of its user reaches the panel through decidePanel, once the event loop is back:
// a signal may come while the population is locked for the operation that caused it.
function owe(name, flash) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    if (flash !== null) {
        // A newer buzz of a band whose flash is still owed keeps its place in the queue: a band
        // buzzed again and again is not put behind the band shown for ever.
        flash.order = record.flash !== null ? record.flash.order : ++owedOrder;
        record.flash = flash;
    }
    Qt.callLater(decidePanel);
}

function updatePanel(name) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    var another = name !== selectedKeloName;
    // A refusal of the band shown before is not this one's; ADD's stays its time.
    if (another && provNote.ofBand)
        provNote.text = "";
    // The fields belong to the user while an edit of them is in progress: what the user types is
    // never put back. The band they show is the band an edit of them applies to.
    if (!keloNameField.activeFocus) {
        keloNameField.text = record.name;
        nameBand = record.name;
    }
    if (another || rssiBand === "") {
        rssiSlider.value = Number(record.rssi);
        rssiField.text = String(record.rssi);
        rssiBand = record.name;
    }
    statusText.text = shownStatus(record);
    editIcon.visible = true;
    keloNameField.readOnly = false;
    rssiRow.visible = true;
    buttonRow.visible = true;
    // CONFIRMATION exactly while this band waits for it, and then for this band only. When the one
    // place of the two buttons swaps under the same band (the user's own confirmation, the band
    // starting to wait), the new button settles first: the second click of a double click is not
    // for it.
    var waiting = waits(record);
    var swapped = !another && confirmOffered !== waiting;
    selectedKeloName = record.name;
    confirmOffered = waiting;
    if (swapped)
        aMainGui.gate.swapped(buttonRow);
    showLeds();
    highlightTile(name);
}

function resetPanel() {
    endEdits();
    nameBand = "";
    rssiBand = "";
    stopShake();
    selectedKeloName = "";
    confirmOffered = false;
    showLeds();
    keloNameField.text = "No Kelo Bands";
    rssiSlider.value = defaultRSSI;
    provNote.text = "";
    statusText.text = "Click on orange ADD button below";
    editIcon.visible = false;
    keloNameField.readOnly = true;
    rssiRow.visible = false;
    buttonRow.visible = false;
}

function updateTile(name) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.tile.keloStatus = record.status;
    record.tile.keloStatusLabel = shownStatus(record);
    record.tile.keloName = record.name;
    record.tile.clasped = record.clasped;
    record.tile.opacity = record.clasped ? 1 : 0.5;
}

function highlightTile(name) {
    for (var i = 0; i < keloArray.length; ++i)
        keloArray[i].tile.baseColor = keloArray[i].name === name ? "#51606D" : "transparent";
}

// A character typed that would make the name longer than the field takes is refused. A longer
// name loaded from a file is shown whole: only what the user types is held to the limit.
function nameKey(event) {
    if (!/^[A-Za-z0-9_]+$/.test(event.text))
        return;
    var field = keloNameField;
    var after = field.length - (field.selectionEnd - field.selectionStart) + event.text.length;
    if (after > field.typedLength && after > field.length)
        event.accepted = true;
}

// The name typed is for the band the field showed when the edit began. A field nothing was typed
// into changes nothing.
function nameEdited(text) {
    var old = nameBand;
    var typed = nameTyped;
    nameTyped = false;
    if (old === "" || keloNameField.readOnly || text === old)
        return;
    if (!typed) {
        keloNameField.text = old;
        return;
    }
    // A name refused (empty, taken, with a blank, longer than can be typed: the log says why) would
    // leave the page naming a band the population does not know: keep the old one.
    if (aMainGui.change_kelo_name(old, text))
        updateKeloNameInArray(old, text);
    else
        keloNameField.text = old;
}

function nameEditCancelled() {
    keloNameField.text = nameBand;
    keloNameField.focus = false;
}

// Escape in the RSSI field, as in the name field: the value from before the edit, back in the band
// too when the typed one already reached it.
function rssiEditCancelled() {
    rssiField.text = rssiEditStart;
    checkRssiChange();
    rssiField.focus = false;
}

// Tab goes from one of the band's own fields to the other, never out of them (into the port field,
// an Enter there would move the server); after Return ended an edit, on from the field it ended.
function tabFrom(field) {
    var other = field === keloNameField ? rssiField : keloNameField;
    if (selectedKeloName !== "" && other.visible && other.enabled)
        other.forceActiveFocus();
}

// An edit of the RSSI ended (a click elsewhere, Tab, Return, Escape, a jump): what it holds went to
// its band, and the field shows the band's value, never a text still being typed ("", "-").
function rssiEditEnded() {
    checkRssiChange();
    var record = rssiBand === "" ? null : findKeloArrayElement(rssiBand);
    if (record === null)
        return;
    rssiSlider.value = Number(record.rssi);
    rssiField.text = String(record.rssi);
}

function updateKeloNameInArray(oldName, newName) {
    // The same band stays selected under its new name.
    if (selectedKeloName === oldName)
        selectedKeloName = newName;
    if (nameBand === oldName)
        nameBand = newName;
    if (rssiBand === oldName)
        rssiBand = newName;
    if (flashBand === oldName)
        flashBand = newName;
    for (var i = 0; i < keloArray.length; ++i) {
        if (keloArray[i].name === oldName) {
            keloArray[i].name = newName;
            keloArray[i].tile.objectName = "keloTile_" + newName;
        }
    }
    if (selectedKeloName === newName)
        updatePanel(newName);
    updateTile(newName);
}

// What the RSSI field holds goes to the band it shows.
function checkRssiChange() {
    if (rssiBand === "")
        return;
    var record = findKeloArrayElement(rssiBand);
    // A text still being typed ("", "-") is no RSSI yet: the population hears only whole values.
    if (record === null || !rssiField.acceptableInput || rssiField.text === String(record.rssi))
        return;
    var value = parseInt(rssiField.text, 10);
    aMainGui.change_rssi(rssiBand, value);
    // Kept as a number: the panel puts it back into the slider's value.
    record.rssi = value;
}

// The population reports a band's RSSI (a band added or loaded): the panel shows it, unless the
// user is setting it.
function changeRssi(name, value) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.rssi = value;
    if (name === rssiBand && !rssiField.activeFocus && !rssiSlider.pressed) {
        rssiSlider.value = Number(value);
        rssiField.text = String(value);
    }
    refresh(name);
}

// A refusal of what the user clicked (BEGIN PROVISIONING, ADD) stays under the button for a while;
// one about the band shown goes when another band is shown.
function showProvNote(text, ofBand) {
    provNote.text = text;
    provNote.ofBand = ofBand;
    if (text !== "")
        provNote.shownWith = aMainGui.gate.show_note();
}

// A note has been seen its time, by the gate's clock.
function noteEnded(note) {
    if (provNote.shownWith === note)
        provNote.text = "";
    for (var i = 0; i < keloArray.length; ++i)
        keloArray[i].tile.noteEnded(note);
}

// BEGIN PROVISIONING: the population refuses at once only an unknown band or one already
// provisioning; the band answers the rest when it handles the start, with its provisioning
// pattern or with provisioningRefused.
function provisionClicked() {
    if (!provButton.visible || !provButton.enabled)
        return;
    showProvNote(aMainGui.prov_kelo(selectedKeloName), true);
}

function confirmClicked() {
    if (!confirmButton.visible || !confirmButton.enabled)
        return;
    aMainGui.user_confirmation(selectedKeloName);
}

function provisioningRefused(name, refusal) {
    if (name === selectedKeloName)
        showProvNote(refusal, true);
}

// The one setter of a record's status. A wait that ends is owed no more, nor the buzz that asked
// the user for it; the panel it held is free.
function setRecordStatus(record, status) {
    if (status === "confirmation_request" && !waits(record)) {
        record.waitSince = ++owedOrder;
        record.waitOwed = true;
    } else if (status !== "confirmation_request" && waits(record)) {
        record.waitOwed = false;
        if (record.flash !== null && record.flash.buzz)
            record.flash = null;
        Qt.callLater(decidePanel);
    }
    record.status = status;
}

function setStatus(name, status) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    setRecordStatus(record, status);
    refresh(name);
}

function startKeloProv(name) { setStatus(name, "provisioning"); }
function stopKeloProv(name) { setStatus(name, "activated"); }
function stopKeloConfirmation(name) { setStatus(name, "activated"); }

// A band that starts waiting for its user is shown to them, unless they are busy or another band
// waiting holds the panel.
function startKeloConfirmation(name) {
    setStatus(name, "confirmation_request");
    owe(name, null);
}

function showPattern(name, pattern) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    var leds = [];
    for (var i = 0; i < 5; ++i)
        leds.push(i < pattern.length && Number(pattern[i]) === 1 ? 1 : 0);
    record.pattern = leds;
    setRecordStatus(record, "pattern");
    refresh(name);
}

function connectedToKea(name, keaName) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    // A client connecting to a band that provisions is no KEA yet, and the band goes on
    // provisioning: its LEDs go on showing it.
    if (keaName === "No Kea's are connected" && record.status === "provisioning")
        return;
    setStatus(name, keaName === "No Kea's are connected" ? "activated" : "connected to " + keaName);
}

// The off duration is not used. A band buzzes when it starts waiting, just after it says so: once
// the user has chosen another band meanwhile, the buzz is no more owed than the wait it announces.
// Its tile shows it at once, whatever band the panel shows.
function vibrateBand(name, onDuration, offDuration, repeat) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.tile.flash("buzz");
    if (waits(record) && !record.waitOwed && name !== selectedKeloName)
        return;
    owe(name, { "buzz": true, "on": onDuration, "repeat": repeat });
}

function notifySuccess(name, success) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.tile.flash(success ? "success" : "failure");
    owe(name, { "buzz": false, "success": success });
}

function createKeaPopup() {
    var component = Qt.createComponent("manageProvisions.qml");
    if (component.status !== Component.Ready) {
        console.log("manageProvisions.qml: " + component.errorString());
        return;
    }
    component.createObject(mainWindow.contentItem, {
        "keloName": selectedKeloName, "keaList": aMainGui.get_kea_list(selectedKeloName),
        "objectName": "keaPopup" });
}

function setPort(text, position) {
    portField.text = text;
    portField.cursorPosition = position;
    if (position === 0)
        portField.forceActiveFocus();
    else
        portField.focus = false;
}
