// Marks one seat after another as the speaker, so the overlay visibly lives while a broadcast
// is being set up. The page stays static otherwise: names and seats come with the HTML.
(function () {
	"use strict";
	var players = document.querySelectorAll("#player-row .player");
	if (!players.length)
		return;
	var current = 0;
	function next() {
		players[current].classList.remove("speaking");
		current = (current + 1) % players.length;
		players[current].classList.add("speaking");
	}
	players[0].classList.add("speaking");
	window.setInterval(next, 4000);
})();
