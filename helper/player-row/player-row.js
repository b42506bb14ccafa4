// Shows the game's players as the helper last heard them from the game service: seats in order,
// the speaker highlighted, players who are out dimmed. The helper answers "players.json" beside
// this page (under the same capability), so a relative address is all the page needs.
(function () {
	"use strict";
	var POLL_MS = 300;
	var row = document.getElementById("player-row");
	// The one layout this page draws. A table meant for another one is not drawn as if it were this.
	var LAYOUT = document.body.getAttribute("data-layout");
	var shown = null;

	function render(text) {
		if (text === shown)
			return; // unchanged: leave the DOM alone so nothing flickers
		var data = JSON.parse(text);
		var players = Array.isArray(data.players) && data.layout === LAYOUT ? data.players.slice() : [];
		players.sort(function (a, b) { return a.seat - b.seat; });
		var items = document.createDocumentFragment();
		players.forEach(function (player) {
			var item = document.createElement("li");
			item.className = "player";
			if (player.speaking === true)
				item.classList.add("speaking");
			if (player.in === false)
				item.classList.add("out");
			var seat = document.createElement("span");
			seat.className = "seat";
			seat.textContent = String(player.seat);
			var name = document.createElement("span");
			name.className = "name";
			// Text, never markup: a name is whatever the host typed.
			name.textContent = String(player.name);
			item.appendChild(seat);
			item.appendChild(name);
			items.appendChild(item);
		});
		while (row.firstChild)
			row.removeChild(row.firstChild);
		row.appendChild(items);
		row.hidden = players.length === 0;
		shown = text;
	}

	function poll() {
		fetch("players.json", { cache: "no-store" })
			.then(function (response) {
				if (!response.ok)
					throw new Error("HTTP " + response.status);
				return response.text();
			})
			.then(render)
			.catch(function () {
				// The helper restarting or a garbled answer: keep the last row until it answers.
			})
			.then(function () {
				window.setTimeout(poll, POLL_MS);
			});
	}

	row.hidden = true;
	poll();
})();
