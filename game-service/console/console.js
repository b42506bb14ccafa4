// The host's console: runs the game and pairs broadcasts through the service's /console/api/.
// Every call carries the host token the service printed at start; the page keeps it for this tab.
"use strict";

const state = { token: "", players: [], playersDirty: false, artworkId: 0, artworkUrl: "", names: {} };

const $ = (id) => document.getElementById(id);

const actions = { privacy: "Приватность", phase: "Фаза", artwork: "Обложка", music: "Музыка" };
const results = {
	applied: "Применено",
	refused: "Отклонено",
	hold: "HOLD",
	expired: "Истекло",
	skipped: "Пропущено",
};
const errors = {
	invalid_user_code: "Такого кода нет или он уже использован.",
	expired_token: "Срок действия кода истёк: пусть трансляция запросит новый.",
	rate_limited: "Слишком много попыток, подождите минуту.",
	forbidden: "Нет доступа: неверный токен ведущего.",
	unsupported_media_type: "Это не картинка PNG или JPEG.",
	payload_too_large: "Файл больше 8 МБ.",
	invalid_request: "Неверные данные.",
};

function setStatus(text, isError) {
	$("status").textContent = text;
	$("status").classList.toggle("error", Boolean(isError));
}

async function api(path, options = {}) {
	const headers = Object.assign({ "X-Host-Token": state.token }, options.headers || {});
	let body = options.body;
	if (body !== undefined && !(body instanceof Blob)) {
		headers["Content-Type"] = "application/json";
		body = JSON.stringify(body);
	}
	const response = await fetch(path, { method: options.method || (body === undefined ? "GET" : "POST"), headers, body });
	if (options.raw && response.ok) return response;
	const data = await response.json().catch(() => ({}));
	if (!response.ok) {
		if (response.status === 403) showTokenPanel();
		const error = new Error(errors[data.error] || data.error_description || response.statusText);
		error.code = data.error;
		throw error;
	}
	return data;
}

async function act(label, work) {
	try {
		await work();
		setStatus(label);
		await refresh();
	} catch (error) {
		setStatus(error.message, true);
	}
}

function time(ms) {
	return ms ? new Date(ms).toLocaleTimeString("ru-RU") : "—";
}

function cell(row, text, className) {
	const td = row.insertCell();
	td.textContent = text;
	if (className) td.className = className;
	return td;
}

function renderCodes(codes) {
	const list = $("codes");
	list.replaceChildren();
	for (const code of codes) {
		const item = document.createElement("li");
		item.textContent = `${code.user_code} — ${code.client_name || "без названия"} (${code.client_address}), ещё ${code.expires_in} с`;
		list.append(item);
	}
	if (!codes.length) {
		const item = document.createElement("li");
		item.className = "muted";
		item.textContent = "нет";
		list.append(item);
	}
}

function renderPairings(pairings) {
	const body = $("pairings");
	body.replaceChildren();
	state.names = {};
	for (const pairing of pairings) {
		state.names[pairing.id] = pairing.name;
		if (pairing.revoked) continue;
		const row = body.insertRow();
		cell(row, pairing.name);
		cell(row, pairing.connected ? "на связи" : "не в сети");
		cell(row, time(pairing.last_seen));
		const button = document.createElement("button");
		button.className = "warning";
		button.textContent = "Отключить";
		button.addEventListener("click", () => {
			if (!confirm(`Отключить «${pairing.name}»? Её ключ перестанет действовать.`)) return;
			act("Трансляция отключена.", () => api("/console/api/unpair", { body: { pairing: pairing.id } }));
		});
		row.insertCell().append(button);
	}
}

function renderPlayers() {
	const body = $("players");
	body.replaceChildren();
	state.players.forEach((player, index) => {
		const row = body.insertRow();
		const seat = document.createElement("input");
		seat.type = "number";
		seat.min = 1;
		seat.max = 20;
		seat.value = player.seat;
		seat.addEventListener("input", () => { player.seat = Number(seat.value); state.playersDirty = true; });
		row.insertCell().append(seat);
		const name = document.createElement("input");
		name.type = "text";
		name.value = player.name;
		name.addEventListener("input", () => { player.name = name.value; state.playersDirty = true; });
		row.insertCell().append(name);
		for (const key of ["in", "speaking"]) {
			const box = document.createElement("input");
			box.type = "checkbox";
			box.checked = player[key];
			box.addEventListener("change", () => { player[key] = box.checked; state.playersDirty = true; });
			row.insertCell().append(box);
		}
		const remove = document.createElement("button");
		remove.className = "secondary";
		remove.textContent = "Убрать";
		remove.addEventListener("click", () => { state.players.splice(index, 1); state.playersDirty = true; renderPlayers(); });
		row.insertCell().append(remove);
	});
	const select = $("privacy-seat");
	const chosen = select.value;
	select.replaceChildren(new Option("Весь стол", ""));
	for (const player of state.players) select.append(new Option(`${player.seat}: ${player.name}`, String(player.seat)));
	select.value = chosen;
}

function renderReports(reports) {
	const body = $("reports");
	body.replaceChildren();
	for (const report of reports) {
		const message = report.message || {};
		const row = body.insertRow();
		cell(row, time(report.received));
		cell(row, state.names[report.pairing] || `№ ${report.pairing}`);
		if (message.type === "authority") {
			cell(row, "Управление");
			cell(row, message.hold ? "HOLD" : "AUTO", message.hold ? "result-hold" : "result-applied");
		} else {
			cell(row, `${actions[message.action] || message.action} (событие ${message.seq})`);
			cell(row, results[message.result] || message.result, `result-${message.result}`);
		}
		cell(row, message.epoch === undefined ? "—" : String(message.epoch));
		cell(row, message.reason || message.proposal || "");
	}
}

async function renderArtwork(artwork) {
	const image = $("artwork-preview");
	if (!artwork) {
		image.hidden = true;
		return;
	}
	if (artwork.id === state.artworkId) return;
	const response = await api(`/console/api/artwork/${artwork.id}`, { raw: true });
	if (state.artworkUrl) URL.revokeObjectURL(state.artworkUrl);
	state.artworkUrl = URL.createObjectURL(await response.blob());
	state.artworkId = artwork.id;
	image.src = state.artworkUrl;
	image.hidden = false;
}

async function refresh() {
	const data = await api("/console/api/state");
	const game = data.game;
	$("phase-now").textContent = game.phase ? (game.phase.value === "night" ? "ночь" : "день") : "игра не начата";
	if (!state.playersDirty) {
		state.players = game.players.list.map((player) => Object.assign({}, player));
		renderPlayers();
	}
	if (game.music && document.activeElement !== $("music-level")) {
		$("music-level").value = Math.round(game.music.level * 100);
		$("music-value").textContent = `${Math.round(game.music.level * 100)} %`;
	}
	renderCodes(data.codes);
	renderPairings(data.pairings);
	renderReports(data.reports);
	await renderArtwork(game.artwork);
}

function showTokenPanel() {
	$("main").hidden = true;
	$("token-panel").hidden = false;
}

// The token and a pairing code may come in the address's fragment, which never reaches a server.
function takeFragment() {
	const fragment = new URLSearchParams(location.hash.slice(1));
	if (fragment.get("token")) sessionStorage.setItem("vt-host-token", fragment.get("token"));
	if (fragment.get("code")) $("user-code").value = fragment.get("code");
	if (location.hash) history.replaceState(null, "", location.pathname);
	state.token = sessionStorage.getItem("vt-host-token") || "";
}

function start() {
	takeFragment();
	// The newly printed address opened in a tab that already shows the console differs only in its
	// fragment, so the browser does not load the page again: take the token from it here.
	window.addEventListener("hashchange", () => {
		takeFragment();
		begin();
	});

	$("token-form").addEventListener("submit", (event) => {
		event.preventDefault();
		state.token = $("token-input").value.trim();
		sessionStorage.setItem("vt-host-token", state.token);
		begin();
	});
	$("pair-form").addEventListener("submit", (event) => {
		event.preventDefault();
		act("Трансляция подключена: она получит ключ при следующем опросе.", async () => {
			await api("/console/api/pair", { body: { user_code: $("user-code").value, name: $("pair-name").value } });
			$("user-code").value = "";
		});
	});
	$("deny-button").addEventListener("click", () =>
		act("Код отклонён.", () => api("/console/api/deny", { body: { user_code: $("user-code").value } })));
	$("night-button").addEventListener("click", () => act("Ночь.", () => api("/console/api/phase", { body: { phase: "night" } })));
	$("day-button").addEventListener("click", () => act("День.", () => api("/console/api/phase", { body: { phase: "day" } })));
	$("privacy-button").addEventListener("click", () => {
		const seat = $("privacy-seat").value;
		act("Приватность запрошена.", () => api("/console/api/privacy", { body: { seat: seat ? Number(seat) : null } }));
	});
	$("music-level").addEventListener("input", () => { $("music-value").textContent = `${$("music-level").value} %`; });
	$("music-button").addEventListener("click", () =>
		act("Громкость музыки установлена.", () => api("/console/api/music", { body: { level: Number($("music-level").value) / 100 } })));
	$("add-player").addEventListener("click", () => {
		const taken = new Set(state.players.map((player) => player.seat));
		let seat = 1;
		while (taken.has(seat)) seat += 1;
		state.players.push({ seat, name: `Игрок ${seat}`, in: true, speaking: false });
		state.playersDirty = true;
		renderPlayers();
	});
	$("save-players").addEventListener("click", () =>
		act("Игроки сохранены.", async () => {
			// Counted as the service counts: an emoji with its joiners is one character. A name too
			// long is said so here rather than cut while typing.
			const characters = new Intl.Segmenter("ru", { granularity: "grapheme" });
			const long = state.players.find((player) => [...characters.segment(player.name.trim())].length > 32);
			if (long) throw new Error(`Имя игрока на месте ${long.seat} длиннее 32 знаков.`);
			await api("/console/api/players", { body: { players: state.players } });
			state.playersDirty = false;
		}));
	$("artwork-form").addEventListener("submit", (event) => {
		event.preventDefault();
		const file = $("artwork-file").files[0];
		if (!file) return;
		act("Обложка загружена.", () =>
			api("/console/api/artwork", { body: file, headers: { "Content-Type": file.type || "application/octet-stream" } }));
	});
	begin();
}

async function begin() {
	if (!state.token) {
		showTokenPanel();
		return;
	}
	try {
		await refresh();
		$("token-panel").hidden = true;
		$("main").hidden = false;
		setStatus("На связи.");
	} catch (error) {
		setStatus(error.message, true);
		return;
	}
	if (!state.timer)
		state.timer = setInterval(() => refresh().catch((error) => setStatus(error.message, true)), 2000);
}

start();
